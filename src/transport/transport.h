#pragma once
// The transport contract, the fallback cascade and the three transports.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"
#include "exchange/exchange.h"
#include "io/io.h"

namespace tarn::transport {

struct Options {
  std::string APIKey;
  std::string ServerURL;
  std::string GRPCAddress;
  std::string Mode;
  std::string Subdomain;
  std::string SourceID;
  std::string LocalTarget;
  std::string Preference;
  // Which thread runs each callback. None of them may wait on an I/O thread: that thread
  // carries every other request of the tunnel.
  //   gRPC:       Handle, OnLog (relay errors) and OnDisconnect on `executor` (when null, on
  //               one of the channel's own, "tarn-grpc-io"); OnRequest on a runner worker
  //               ("tarn-worker").
  //   WebSocket:  Handle, OnLog and OnDisconnect on `executor` (when null, on one of the
  //               transport's own, "tarn-ws-io"); OnRequest on a runner worker.
  //   Long poll:  Handle, OnLog and OnDisconnect on `executor` (when null, on one of the
  //               transport's own, "tarn-poll-io"); OnRequest, when Handle is empty, on a
  //               runner worker, one request at a time.
  //   The cascade calls OnLog on the caller's thread while it connects.
  //   The session's forward loop runs on `executor` below (the session's "tarn-io"): a
  //   Responder's send is called there once the target has answered, or on the transport's
  //   thread for an answer made at once (a route's). A loop without one: "tarn-forward".

  /// Must be set. Called from transport tasks, possibly several at once. The context ends
  /// with the caller's and when Close has waited its grace period for the forwards in flight.
  std::function<ForwardResult(const Context&, IncomingRequest)> OnRequest;
  /// May be empty. Where set, every transport hands each request here instead of calling
  /// OnRequest, on its I/O thread: it must return at once (long polling hands over the next
  /// request once this one's answer is sent). The
  /// Responder carries the transport's answer limit and its send, which may run later on
  /// any thread and never waits; sends after Close fail quietly.
  std::function<void(IncomingRequest, Responder)> Handle;
  /// May be empty. Called from the caller's task during the cascade and from transport
  /// tasks; must not wait.
  std::function<void(const std::string&)> OnLog;
  /// May be empty. Called from a transport task when the relay ends an open session; must
  /// not wait.
  std::function<void(const std::string&)> OnDisconnect;
  /// May be null: then the transport runs on an executor of its own. Set, its sockets and
  /// timers run on this one, which the caller shares with the forward loop (and, in one
  /// process, with other sessions); it must outlive the transport.
  io::ExecutorPtr executor;
};

struct SessionInfo {
  std::string SessionID;
  std::string Subdomain;
  std::string PublicURL;
  std::string PathURL;
  bool IsStatic = false;
  std::string Transport; // set by the client: "grpc", "websocket" or "http-poll"
  std::string Mode;
  std::string SourceID;
};

/// An open tunnel. Close is idempotent and safe from any thread; Session stays valid after it.
/// Close returns within a bound, and once it has returned on a thread of the caller's,
/// every thread the transport started has been joined and no callback runs any more.
class ActiveTransport {
public:
  virtual ~ActiveTransport() = default;
  virtual Status Close() = 0;
  virtual SessionInfo Session() const = 0;
};

using TransportPtr = std::unique_ptr<ActiveTransport>;
using ConnectFn = std::function<Result<TransportPtr>(const Context&, Options)>;

/// True when the failure's text shows that another transport, or another try, would be
/// refused as well.
bool isAuthOrOwnershipErr(std::string_view text);

/// The same test on what the relay said (err.relaySaid) only: a client's own failure, such
/// as "Host not found" from a name lookup, never ends the cascade or a reconnect.
bool isRelayRefusal(const Error& err);

/// Tries the transports named by opts.Preference in order until one registers.
Result<TransportPtr> ConnectWithFallback(const Context& ctx, const Options& opts);

} // namespace tarn::transport
