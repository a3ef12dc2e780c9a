#pragma once
// Replays one relayed request against the local target and captures the answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "exchange/exchange.h"
#include "http/http.h"

namespace tarn::forwarder {

inline constexpr std::size_t kMaxResponseBody = 4194304;
/// Overall limit of one forward: connect, send, response headers and body.
inline constexpr std::chrono::milliseconds kForwardTimeout{25000};

/// Which Host the local target is sent.
enum class HostHeader {
  Rewrite,  ///< the target URL's host and port (the default)
  Preserve, ///< the relayed request's Host, when it has one
  Literal,  ///< ForwardOptions::hostLiteral
};

/// How requests reach the local target. The defaults are the standard forwarding; each
/// option changes it only when set.
struct ForwardOptions {
  std::chrono::milliseconds timeout = kForwardTimeout;
  bool insecure = false; ///< the target's TLS certificate and host name are not checked
  std::string caFile;    ///< PEM bundle to verify the target with instead of the system's roots
  HostHeader host = HostHeader::Rewrite;
  std::string hostLiteral; ///< host[:port], with HostHeader::Literal
  /// Removed from the relayed headers (any case), then the added ones set in order: an added
  /// name replaces a relayed one, the same name added twice is sent twice.
  std::vector<std::string> removeHeaders;
  std::vector<std::pair<std::string, std::string>> addHeaders;
};

/// The values of the forwarding flags, checked; errors say what is wrong with the value.
/// "Name: value" with a token name, a value without control characters, no hop-by-hop name.
Result<std::pair<std::string, std::string>> parseAddHeader(std::string_view text);
/// A token name that is not hop-by-hop.
Result<std::string> parseRemoveHeader(std::string_view text);
/// "rewrite", "preserve" or a host[:port]; sets `host` and `hostLiteral`.
Status parseHostHeader(std::string_view text, ForwardOptions& options);
/// A readable file holding at least one PEM certificate.
Status checkCaFile(const std::string& path);

/// Never fails: an unbuildable request or an unreachable target is a 502 result.
/// Safe to call from many threads at once. Cancelling `ctx` aborts the transfer promptly:
/// before the response headers it yields the unreachable result, during the body a success
/// with the part read so far.
ForwardResult ForwardRaw(const Context& ctx, const std::string& localTarget, IncomingRequest req);
ForwardResult ForwardRaw(const Context& ctx, const std::string& localTarget, IncomingRequest req,
                         const ForwardOptions& options);

/// The request back with its result, on the loop's executor.
using ForwardDone = std::function<void(IncomingRequest, ForwardResult)>;
/// As ForwardRaw, driven by `loop` without occupying the caller's thread; `done` gets what
/// ForwardRaw would return, cancellation of `ctx` included. False when the loop is stopping:
/// then `done` is never called.
bool forwardRawAsync(const Context& ctx, http::AsyncLoop& loop, const std::string& localTarget,
                     IncomingRequest req, const ForwardOptions& options, ForwardDone done);

/// The forwards of one session: one loop and its connection cache, kept for the session's
/// whole life (across reconnects of its transport). Safe from any thread.
class Forwarder {
public:
  /// The forwards' context ends with `parent`, and when stop() has waited `grace`. The loop
  /// runs on an executor of its own ("tarn-forward").
  explicit Forwarder(const Context& parent, std::chrono::milliseconds grace = kStopGrace);
  /// As above, on `executor` (null: one of its own), which the caller keeps running until
  /// stop() has returned; `done` then runs on the executor's thread.
  Forwarder(const Context& parent, io::ExecutorPtr executor,
            std::chrono::milliseconds grace = kStopGrace);
  /// stop().
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  /// Forwards `req` as ForwardRaw would; `done` runs once, on the loop's executor. When the loop
  /// cannot take it (stopping, or no descriptors for one) `done` gets a 502 at once, on this
  /// thread: every request has its answer.
  void forward(const std::string& localTarget, IncomingRequest req, const ForwardOptions& options,
               ForwardDone done);
  /// As above, under `ctx` instead of the forwarder's own context (a blocking caller's);
  /// stop() still ends it.
  void forward(const Context& ctx, const std::string& localTarget, IncomingRequest req,
               const ForwardOptions& options, ForwardDone done);
  /// Refuses new forwards; those in flight get the grace, then are cancelled. When it returns
  /// every `done` has run and the loop has let go of its sockets; a shared executor runs on.
  /// Idempotent.
  void stop();
  /// The context the forwards run under unless given another.
  const Context& context() const { return ctx_; }

  static constexpr std::chrono::milliseconds kStopGrace{2000};

private:
  const Context ctx_;
  const std::chrono::milliseconds grace_;
  std::unique_ptr<http::AsyncLoop> loop_; // null when it could not be set up
};

/// True for the ten hop-by-hop names (tested on the lower-cased name).
bool isHopByHop(std::string_view name);

} // namespace tarn::forwarder
