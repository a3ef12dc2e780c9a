#pragma once
// A small gRPC client of our own over HTTP/2 (libnghttp2), TCP or TLS (OpenSSL).
// (Named client.h, not grpc.h: with src/ on the include path a "grpc/grpc.h" here would hide
// the system's <grpc/grpc.h> from every file that also uses grpc++, such as the relay.)
//
// A Channel holds at most one HTTP/2 connection to its target, dialled lazily when a stream
// opens and dialled again after it was lost. Its connections are driven from one I/O executor,
// the caller's or one of the channel's own, which alone touches the HTTP/2 session; every
// other thread hands its work to it. Messages are opaque bytes here: the caller's codec turns
// them into frames and names the content-subtype of the call.
//
// Failures of a call are reported as texts "rpc error: code = <Name> desc = <message>"; a call
// the server ended with status OK is reported as "EOF".

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "io/io.h"

namespace tarn::grpc {

enum class Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

/// "ResourceExhausted" and so on; "Code(<n>)" for a number outside the known range.
std::string codeName(Code code);
/// "rpc error: code = <Name> desc = <message>".
std::string statusText(Code code, std::string_view message);
/// The receive error of a call that the server ended with status OK.
inline constexpr std::string_view kEof = "EOF";
/// Largest message the client accepts; a longer one fails the call with ResourceExhausted.
inline constexpr std::size_t kMaxReceiveMessageSize = 24u << 20;

struct Credentials {
  bool tls = false;
  /// PEM certificates to trust instead of the system's roots; empty: the system's roots (or
  /// those set by setTestRootCertificates).
  std::string rootCertificatesPem;

  static Credentials insecure() { return {}; }
  /// TLS 1.2 or later, ALPN "h2", the server's certificate and host name verified.
  static Credentials TLS() { return {true, {}}; }
};

/// Test-only: PEM roots that TLS channels created afterwards trust instead of the system's,
/// unless their Credentials name their own. Empty restores the system's roots.
void setTestRootCertificates(std::string pem);

/// Liveness of a connection. Once nothing has arrived for `period`, an HTTP/2 PING goes out
/// (any conforming server answers it); a PING still unanswered `lostAfter` - `period` later
/// (so nothing has arrived for `lostAfter`) counts the connection as lost, and its calls end
/// with Unavailable. Zero `period`: off.
///
/// Servers limit PINGs on a link they send nothing on (grpc-go by default: one per 5
/// minutes, forgiven after a frame of the server's own, GOAWAY "too_many_pings" on the third
/// offence). So a PING follows the previous one after `period` only when the server has sent
/// a HEADERS or DATA frame since; otherwise after `minPingInterval` (zero: `period`).
struct KeepAlive {
  std::chrono::milliseconds period{0};
  std::chrono::milliseconds lostAfter{0};
  std::chrono::milliseconds minPingInterval{0};
  /// TCP_USER_TIMEOUT: how long sent bytes may stay unacknowledged before the kernel drops
  /// the connection (a link that stops taking bytes). Zero: the system's default.
  std::chrono::milliseconds userTimeout{0};
};

struct ChannelOptions {
  Credentials credentials;
  /// The codec's name: the call's content type is "application/grpc+<subtype>", or
  /// "application/grpc" when empty.
  std::string contentSubtype;
  KeepAlive keepAlive;
  /// Where the connections' sockets and timers run; it must outlive the channel and its
  /// streams. Null: an executor of the channel's own ("tarn-grpc-io"), started at the first
  /// dial and stopped by Close.
  io::ExecutorPtr executor;
};

namespace detail {
class Connection;
struct StreamState;
} // namespace detail

/// One bidirectional call. `send` may be called from several threads (sends are serialised);
/// `recv` from one thread at a time, concurrently with send; cancel from any thread. Destroying
/// a stream that has not ended cancels it.
class Stream {
public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// Sends one message (the 5-byte prefix is added here): queues it behind the call's earlier
  /// ones and returns; it never waits. While more than 8 MiB wait to leave, messages that
  /// deliverTo would hand on are held back (until 4 MiB are left), so the peer pauses. A call that
  /// has ended gives its status text; one that ends before the message leaves drops it, and
  /// its end reaches recv.
  Status send(std::string_view message);
  /// Sends `framed`: 5 bytes reserved at its front for the prefix, written here in place, then
  /// the message. The buffer goes to the HTTP/2 layer as it is, without another copy.
  Status sendFramed(std::string framed);
  /// Half-closes the sending side; later sends fail.
  void closeSend();
  /// The next message, or the call's final status text ("EOF" after OK). Messages that
  /// arrived before the end are delivered first. Cancelling `ctx`, or reaching `until`, only
  /// stops this wait (the latter with the text of a context deadline, and no timer thread).
  Result<std::string> recv(const Context& ctx,
                           std::optional<std::chrono::steady_clock::time_point> until = {});
  /// From now on, hands each received message to `fn` on the channel's executor (those
  /// waiting first, in order), so no thread has to wait in recv to take them; recv then gives
  /// only the call's end. `fn` must not block; it may call cancel. Set at most once.
  void deliverTo(std::function<void(std::string)> fn);
  /// Runs `fn` once with the call's final status text when the call has ended, on the
  /// channel's executor, so that no thread has to wait in recv for the end. `fn` must
  /// not block. Set at most once.
  void onEnd(std::function<void(std::string)> fn);
  /// Sends the message `make` returns (framed as for sendFramed) every `period`, on a timer of
  /// the channel's executor: a keep-alive that needs no thread of its own. It ends with the
  /// call. `make` runs on the executor and must not block.
  void every(std::chrono::milliseconds period, std::function<std::string()> make);
  /// Ends the call: RST_STREAM(CANCEL) to the server, "Canceled" locally. Idempotent.
  void cancel();

private:
  friend class Channel;
  Stream(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::StreamState> st);
  void cancelWith(Code code, std::string message);

  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::StreamState> st_;
  // Cancels the call when the context given to openStream ends. (An optional because
  // CancelRegistration cannot be default-constructed where its hook type is incomplete.)
  std::optional<CancelRegistration> ctxReg_;
};

class Channel {
public:
  /// Checks the target ("host:port", "[v6]:port", "host" for port 443, optionally after
  /// "dns:///"); nothing is dialled yet.
  static Result<std::unique_ptr<Channel>> create(std::string target, ChannelOptions options);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Opens a call on `path` ("/package.Service/Method"), connecting first when needed (bounded
  /// by `ctx` and a 20-second connect time-out). The call ends when `ctx` ends. No deadline is
  /// sent to the server. It waits for the executor, so it is never called there.
  Result<std::unique_ptr<Stream>> openStream(const Context& ctx, std::string_view path);
  /// Ends every call and the connection; pending frames (such as a cancel) are flushed first.
  /// Idempotent; streams opened afterwards fail. From another thread it returns once that is
  /// done (bounded); on the executor's own thread it only begins it. A channel with an
  /// executor of its own is not destroyed on that executor's thread.
  void Close();

  const std::string& target() const { return target_; }

private:
  struct Impl;
  Channel(std::string target, std::unique_ptr<Impl> impl);
  std::string target_;
  std::unique_ptr<Impl> impl_;
};

} // namespace tarn::grpc
