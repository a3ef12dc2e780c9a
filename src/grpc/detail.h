#pragma once
// Internals of the gRPC client; only src/grpc/*.cpp include this.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "base/base.h"
#include "grpc/client.h"
#include "io/io.h"

namespace tarn::grpc::detail {

// A response's header block is refused past this size.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Watermarks of a call's send queue: above the high one the messages received are held back
// (and their flow-control window with them), so the peer stops sending new work until the
// queue is back below the low one. Senders never wait.
inline constexpr std::size_t kSendHighWater = 8u << 20;
inline constexpr std::size_t kSendLowWater = 4u << 20;

// ---- Status texts ----

/// The status of a response whose :status is not 200.
Code codeForHttpStatus(int status);
/// The status text of a call the server reset with the given HTTP/2 error code.
std::string rstStreamText(std::uint32_t errorCode);
/// "NO_ERROR", "PROTOCOL_ERROR", ...
std::string h2ErrorName(std::uint32_t errorCode);

// ---- Target ----

struct Target {
  std::string host;      // without brackets
  std::string port;      // numeric text
  std::string authority; // as sent in :authority
};
Result<Target> parseTarget(std::string_view target);

// ---- Socket: a connected, non-blocking TCP or TLS socket ----

struct IoOutcome {
  enum Kind { Ok, WouldBlock, Eof, Failed } kind = Ok;
  std::size_t n = 0;
  std::string error; // for Failed
};

class Socket {
public:
  virtual ~Socket();
  int fd() const { return fd_; }
  virtual IoOutcome read(char* buf, std::size_t len) = 0;
  virtual IoOutcome write(const char* buf, std::size_t len) = 0;
  /// Bytes already decrypted and waiting (TLS), so readiness would not report them.
  virtual bool hasPending() const { return false; }
  /// Best-effort orderly end (TLS close_notify); never blocks.
  virtual void shutdownGracefully() {}

protected:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_;
};

using SslCtxPtr = std::shared_ptr<SSL_CTX>;
/// TLS 1.2 minimum, ALPN "h2", peer verification against `rootsPem` or the system's roots.
Result<SslCtxPtr> makeTlsContext(const std::string& rootsPem);

/// Connects to the target (each resolved address in turn), then runs the TLS handshake when
/// `tls` is set. Gives up at `deadline` or as soon as `wakeFd` becomes readable. Error texts
/// read like "dial tcp 127.0.0.1:1: connect: connection refused".
Result<std::unique_ptr<Socket>> dial(const Target& target, SSL_CTX* tls, int wakeFd,
                                     Context::Clock::time_point deadline);

// ---- Calls and the connection ----

/// The shared state of one call between its Stream (user threads) and the executor.
struct StreamState {
  Mutex mu;
  CondVar cv;     // recv and open waiters: a message, the opening or the end
  CondVar sentCv; // Send callers waiting for room in the queue, or the end
  struct Message {
    std::string bytes;
    std::size_t wire = 0; // bytes it took on the stream, prefix included
  };
  std::deque<Message> messages TARN_GUARDED_BY(mu); // received, not yet handed to recv
  std::optional<std::string>
      final TARN_GUARDED_BY(mu);           // the call's final status text, once it ended
  bool opened TARN_GUARDED_BY(mu) = false; // submitted to the HTTP/2 session
  // Messages waiting to leave, prefix included; only the executor takes from the front.
  std::deque<std::string> outq TARN_GUARDED_BY(mu);
  std::size_t outOff TARN_GUARDED_BY(mu) = 0;    // bytes of the front message already taken
  std::size_t queued TARN_GUARDED_BY(mu) = 0;    // bytes in `outq` not yet taken
  std::size_t toConsume TARN_GUARDED_BY(mu) = 0; // taken by recv, not yet handed back as window
  bool closeSend TARN_GUARDED_BY(mu) = false;

  // Executor only.
  std::function<void(std::string)> deliver; // set: messages go here instead of to recv
  // Received while the send queue stood above its high watermark: handed to `deliver` once it
  // is back below the low one. Their window is not returned meanwhile, so the peer stops.
  std::deque<Message> heldBack;
  std::function<void(std::string)> onEnd; // Stream::onEnd's, run once the call has ended
  bool resumeQueued = false;              // a resumeDelivery is posted
  std::int32_t id = -1;
  bool ioClosed = false; // the HTTP/2 stream is gone
  bool discard = false;  // the call failed locally: further DATA is dropped
  std::size_t unconsumed = 0;
  std::map<std::string, std::string> headers;
  std::size_t headerBytes = 0;
  bool responseHeadersSeen = false;
  unsigned char prefix[5] = {};
  std::size_t prefixHave = 0;
  bool inBody = false;
  std::string body;
  std::size_t bodyLen = 0;

  /// Sets the final status once (the first one wins) and wakes every waiter.
  void finish(std::string text);
  /// Frees the messages still queued for sending (on the executor, once the stream is gone).
  void dropQueued();
};

/// One HTTP/2 connection, driven from an I/O executor: its socket's readiness, its timers and
/// the work other threads post all run as handlers there, and only there is the nghttp2
/// session touched. Pending handlers hold the connection, so it lives until it has ended.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  /// Takes over a connected socket and starts driving it on `exec`, which must outlive the
  /// connection's use (the channel that owns an executor abandons its connections before it
  /// lets it go).
  static std::shared_ptr<Connection> start(std::unique_ptr<Socket> sock, io::Executor& exec,
                                           std::string scheme, std::string authority,
                                           KeepAlive keepAlive = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs `fn` on the executor. Returns false (and drops `fn`) once the connection is gone.
  bool post(std::function<void()> fn);
  /// False once the connection is gone or the server sent GOAWAY: new calls need a new one.
  bool usable() const;
  /// The text calls get when the connection ends.
  std::string endText() const;
  /// Flushes what is queued (bounded), closes the socket, ends every call. From another
  /// thread it returns once that is done (bounded); on the executor's thread it only begins
  /// it, since what it would wait for runs there.
  void stop();
  /// After the executor's thread has ended: ends what the stop could not reach there, here.
  void abandon();
  bool onExecutor() const { return exec_.onThread(); }

  // On the executor (from posted functions).
  void submit(const std::shared_ptr<StreamState>& st, const std::string& path,
              const std::string& contentType);
  void resume(StreamState& st);
  void reset(StreamState& st);
  void consume(StreamState& st, std::size_t n);
  /// Hands back the window of every message recv has taken since the last call.
  void consumeTaken(StreamState& st);
  /// From now on, hands each message to `fn`, those already waiting first.
  void deliverTo(const std::shared_ptr<StreamState>& st, std::function<void(std::string)> fn);
  /// Hands the held-back messages on, once the send queue has drained below its low mark.
  void resumeDelivery(StreamState& st);
  /// Runs `fn` with the final status once the call has ended (at once if it has).
  void whenEnded(const std::shared_ptr<StreamState>& st, std::function<void(std::string)> fn);
  /// Queues `make()` on `st` every `period`, until the call ends.
  void every(const std::shared_ptr<StreamState>& st, std::chrono::milliseconds period,
             std::function<std::string()> make);

private:
  Connection(std::unique_ptr<Socket> sock, io::Executor& exec, std::string scheme,
             std::string authority, KeepAlive keepAlive);
  enum class ReadResult { Drained, More, Failed };

  // Driving the socket (connection.cpp).
  void begin();
  void onReadable();
  ReadResult readInput();
  bool flushOutput();
  /// Flushes once the handlers queued ahead have run, so their frames leave together.
  void requestFlush();
  /// Writes what is queued, waits for room when the socket is full, ends a finished session.
  void service();
  void armRead();
  void armWrite();
  /// Pings an idle link and sets the timer for the next look; false once it has been silent
  /// for too long.
  bool checkAlive();
  void keepAliveTick();
  void armTicks(int wait);
  void beginStop();
  void continueStop();
  void teardown();
  void setEnd(Code code, std::string message);

  // The calls (connection_calls.cpp).
  void fail(StreamState& st, Code code, std::string message);
  void finishFromTrailers(StreamState& st);
  void streamClosed(StreamState& st, std::uint32_t errorCode);
  void onData(StreamState& st, const std::uint8_t* data, std::size_t len);
  /// A whole message has arrived: to the handler or to recv.
  void onMessage(StreamState& st, std::string bytes, std::size_t wire);
  /// Sends what is due and lowers `wait` to the milliseconds until the next tick.
  void runTicks(int& wait);
  /// The call has ended: its onEnd function, if any, runs now.
  void ended(const std::shared_ptr<StreamState>& st);

  // nghttp2 callbacks (connection_callbacks.cpp).
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                      const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                         std::size_t, void*);
  static int onStreamClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                          std::uint32_t*, nghttp2_data_source*, void*);
  static int sendData(nghttp2_session*, nghttp2_frame*, const std::uint8_t*, std::size_t,
                      nghttp2_data_source*, void*);

  std::unique_ptr<Socket> sock_;
  io::Executor& exec_;
  const std::string scheme_;
  const std::string authority_;
  const KeepAlive keepAlive_;

  mutable Mutex cmdMu_;
  CondVar endedCv_;                                    // stop() waits here for `ended_`
  bool stopped_ TARN_GUARDED_BY(cmdMu_) = false;       // torn down: post() refuses
  bool ended_ TARN_GUARDED_BY(cmdMu_) = false;         // every call has been ended
  bool stopRequested_ TARN_GUARDED_BY(cmdMu_) = false; // stop() was called
  bool draining_ TARN_GUARDED_BY(cmdMu_) = false;      // GOAWAY received or the session ended
  std::optional<std::string> end_ TARN_GUARDED_BY(cmdMu_);

  // Executor only. The asio objects go in teardown, on the executor, so none outlives it.
  std::optional<boost::asio::posix::stream_descriptor> desc_; // does not own the descriptor
  std::optional<boost::asio::steady_timer> aliveTimer_, tickTimer_, stopTimer_;
  bool readArmed_ = false;  // a wait for input is pending
  bool writeArmed_ = false; // a wait for room is pending
  bool flushPosted_ = false;
  bool stopping_ = false; // the stop's flush is under way
  bool tornDown_ = false;
  nghttp2_session* session_ = nullptr;
  bool dead_ = false; // stopping or torn down: posted work only settles its call
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> endsDue_; // closed, their onEnd posted
  std::string outbuf_;
  std::size_t outOff_ = 0;
  std::vector<char> inbuf_;
  bool goaway_ = false;
  std::uint32_t goawayCode_ = 0;
  Context::Clock::time_point lastInput_ = Context::Clock::now(); // last bytes from the server
  Context::Clock::time_point lastPing_{};                        // last PING we sent
  bool serverWroteSincePing_ = false; // a HEADERS or DATA frame arrived since lastPing_
  struct Tick {
    std::weak_ptr<StreamState> st;
    std::chrono::milliseconds period;
    Context::Clock::time_point next;
    std::function<std::string()> make;
  };
  std::vector<Tick> ticks_;
  /// For the debug builds' checks that executor-only members stay there.
  bool onIoThread() const { return exec_.onThread(); }
};

/// Writes the 5-byte gRPC message prefix into the room reserved at the front of `framed`.
void writePrefix(std::string& framed);

} // namespace tarn::grpc::detail
