#pragma once
// The WebSocket session that the transport's threads share. Internal to the module.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/base.h"
#include "transport/request_runner.h"
#include "transport/transport.h"
#include "transport/ws_conn.h"

namespace tarn::transport::detail {

/// What the tunnel's tasks share. The io thread runs every network operation; the other
/// threads hand theirs over (and, in the connect phase, wait for them).
class WSSession : public std::enable_shared_from_this<WSSession> {
public:
  WSSession(Options opts, bool tls, const Context& callerCtx);

  std::thread startIO();

  // --- connect phase: the caller's thread waits on each step ---

  Status dial(const DialTarget& t, std::chrono::milliseconds bound);
  Result<std::string> readReply(std::chrono::milliseconds bound);
  /// From the caller's cancel hook, on any thread: ends the pending connect step.
  void abortConnect(std::string why);
  /// Ends the connect phase: false when an abort came first, else the reader and the
  /// link watch start, pinging an idle link every `period`.
  bool goLive(const Context& tunnelCtx, std::chrono::milliseconds period);

  // --- open phase ---

  /// The send operation: messages leave in the order they were given, one per write, written
  /// by the io thread. The caller never waits; while the queue is full the relay's messages
  /// are not read. A write that fails ends the connection, which the reader reports.
  Status send(std::string msg);
  /// A send that waits for its own write: the registration, whose failure is the connect's.
  Status sendAndWait(std::string msg);
  /// Sends a ping message every `period`, from the io thread, until the tunnel's context
  /// ends or the connection closes.
  void startKeepAlive(std::chrono::milliseconds period);
  /// Lets the forwards in flight finish within the grace (their sends fail), then cancels
  /// them; when it returns none runs and their threads are joined.
  void stopRequests();
  /// Drops the connection without a closing handshake; the io thread ends once the
  /// pending operations have failed.
  void close();

private:
  enum class Aborted { no, timeout, cancelled };
  using Clock = std::chrono::steady_clock;
  // After the relay's close frame, how long our answer may take before the connection is
  // dropped: a relay that keeps TCP open must not keep the session looking alive.
  static constexpr std::chrono::milliseconds kCloseGrace{200};

  void armDeadline(std::chrono::milliseconds bound);
  void endPhase();
  std::string failureText(error_code ec) const;
  void readNext();
  void keepAliveAfter(std::chrono::milliseconds period);
  /// The next read, unless the write queue stands above its high watermark: then the write
  /// that brings it below the low one reads on.
  void readOrPause();
  void onControl(bool isClose);
  void watchLink();
  void onRead(error_code ec);
  void readEnded(error_code ec);

  struct Queued {
    Status status;
    std::uint64_t seq = 0;
  };
  Queued enqueue(std::string msg);
  void writeNext(); // io thread: one write after the other until the queue is empty
  bool closed() const {
    MutexLock lk(writeMu_);
    return closed_;
  }

  const Options opts_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<WSConn> conn_;
  net::steady_timer timer_;
  net::steady_timer watchdog_;   // the link watch
  net::steady_timer closeGrace_; // after the relay's close frame
  net::steady_timer keepAlive_;  // the ping messages
  RequestRunner runner_;

  // io thread only.
  beast::flat_buffer buf_;
  unsigned phase_ = 0;
  bool connecting_ = true;
  Aborted aborted_ = Aborted::no;
  std::string cancelledText_;
  Context tunnelCtx_ = Context::Background();
  std::chrono::milliseconds period_{0};
  Clock::time_point lastRx_{};   // last frame from the relay
  Clock::time_point lastPing_{}; // last ping control frame we sent
  bool pinging_ = false;
  bool linkLost_ = false;
  bool readPaused_ = false;  // the read waits for the write queue to drain
  std::thread::id ioThread_; // set when the io thread starts
  /// For the debug builds' checks that io-thread-only members stay there.
  bool onIo() const { return std::this_thread::get_id() == ioThread_; }
  std::optional<websocket::close_reason> relayClose_;

  std::string current_; // io thread only: being written, Beast reads it until done

  mutable Mutex writeMu_; // the write queue
  CondVar writeRoom_;     // senders: room in the queue, a write done, or the end
  std::deque<std::string> writeQueue_ TARN_GUARDED_BY(writeMu_);
  std::size_t queuedBytes_ TARN_GUARDED_BY(writeMu_) = 0; // queued and being written
  std::uint64_t queuedSeq_ TARN_GUARDED_BY(writeMu_) = 0;
  std::uint64_t written_ TARN_GUARDED_BY(writeMu_) = 0;
  bool writing_ TARN_GUARDED_BY(writeMu_) = false; // a write chain runs on the io thread
  bool closed_ TARN_GUARDED_BY(writeMu_) = false;
  std::optional<std::string> writeError_ TARN_GUARDED_BY(writeMu_);
};

} // namespace tarn::transport::detail
