#pragma once
// One tunnel session from connecting to its end: the runner that connects, waits and, by its
// policy, connects again; and the request handler every transport hands its requests to,
// which forwards them on the session's one forward loop and sends the answers back.
//
// Nothing here is process-wide: the caller owns the signals, the output and the inspector
// (behind a Reporter) and the context that ends the session, so several sessions can run in
// one process, each on a thread of the caller's.
//
// Per-request logic plugs in through Hooks: `route` decides, before the forward, what
// answers a request (which local target, with which options, or an answer made here, such as
// a refusal after a failed signature check); `finished` sees every exchange once its answer
// has gone (recording). Both run on the session's I/O threads and must not wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/base.h"
#include "exchange/exchange.h"
#include "forwarder/forwarder.h"
#include "io/io.h"
#include "transport/transport.h"

namespace tarn::session {

/// Delays between reconnect attempts: `initial` doubling up to `ceiling`, each within
/// ±`jitter` of its nominal value. Short at first: most losses are a relay restart of a
/// second or two.
struct BackoffSettings {
  std::chrono::milliseconds initial{500};
  std::chrono::milliseconds ceiling{15000};
  double jitter = 0.2;
};

class Backoff {
public:
  using Settings = BackoffSettings;
  explicit Backoff(Settings s = {}, std::uint64_t seed = std::random_device{}());

  /// The delay before the next attempt.
  std::chrono::milliseconds next();
  /// A reconnect succeeded: the next loss starts the series over, however short the
  /// session was.
  void reset() { nominal_ = s_.initial; }

private:
  Settings s_;
  std::chrono::milliseconds nominal_;
  std::mt19937_64 rng_;
};

/// One finished exchange as the log, the inspector and a recorder see it. Immutable once
/// made; its bodies are shared, never copied.
struct Exchange {
  IncomingRequest request;
  ForwardResult result; // as sent back, cut to the transport's limit
  /// False when the transport that brought the request was lost before the answer was
  /// ready and the session reconnects: the answer went nowhere.
  bool delivered = true;
  std::string tag; ///< the session's name (Settings::tag)
  /// When the request reached the session, before any wait for a forward slot.
  std::chrono::system_clock::time_point received;
};
using ExchangePtr = std::shared_ptr<const Exchange>;

/// What answers one request.
struct Route {
  std::string target;                                 ///< empty: the session's local target
  const forwarder::ForwardOptions* options = nullptr; ///< null: the session's; must outlive it
  std::optional<ForwardResult> answer;                ///< set: answered here, nothing forwarded
  /// Set: put on the request, so its log line and event show the check.
  std::shared_ptr<const SignatureCheck> signature;
  /// Set: the path the target is sent instead of the request's; the exchange keeps the path
  /// as received.
  std::optional<std::string> path;
  std::string name; ///< the route taken, put on the result (ForwardResult::Route)
};

struct Hooks {
  /// Before the forward, on a transport's I/O thread. Empty: every request goes to the
  /// session's target.
  std::function<Route(const IncomingRequest&)> route;
  /// After the answer was sent, on the forwarder's executor (the session's, unless a shared
  /// forwarder runs on another).
  std::function<void(const ExchangePtr&)> finished;
};

/// Where a session's output goes, implemented by the caller. No method may wait for its
/// output: each queues what it makes and returns.
class Reporter {
public:
  virtual ~Reporter() = default;
  /// A request was answered; on the forwarder's executor.
  virtual void answered(const ExchangePtr& exchange) = 0;
  /// A status line from a transport or the cascade (without "[tarn] "); any thread.
  virtual void status(const std::string& line) = 0;

  // The session's course, on the thread running Session::run.
  /// Open: the first time `before` is null; after a reconnect it is the session before.
  virtual void connected(const transport::SessionInfo& info,
                         const transport::SessionInfo* before) = 0;
  /// The relay ended the session; `reconnecting` when the policy tries again.
  virtual void lost(const std::string& reason, bool reconnecting) = 0;
  virtual void reconnecting(std::chrono::milliseconds delay, int attempt) = 0;
  /// Attempt `attempt` failed with `error` (the cascade's, every transport's reason); the
  /// next attempt follows, or failed() when it was the last.
  virtual void attemptFailed(const std::string& error, int attempt) {
    (void)error;
    (void)attempt;
  }
  /// The relay gave the ephemeral name away; a new one is asked for.
  virtual void nameNotKept(const std::string& name, const std::string& why) = 0;
  /// No session could be opened (or opened again): the error that ended the attempts.
  virtual void failed(const std::string& error) = 0;
  /// The session's context was cancelled: the orderly close. Runs before the transport's
  /// Close, so what must go first (the closing line, the inspector) goes here, within its bound.
  virtual void closed() = 0;
};

enum class ReconnectPolicy { Never, Backoff };

struct Settings {
  std::string tag; ///< a name for the session's lines and events; empty for a session alone
  /// Where and how to connect (APIKey to Preference); the session sets the callbacks.
  transport::Options connect;
  std::string localTarget;
  forwarder::ForwardOptions forward;
  ReconnectPolicy reconnect = ReconnectPolicy::Never;
  BackoffSettings backoff;
  std::int64_t maxRetries = 0; ///< with Backoff: failed attempts in a row before giving up; 0: none
  Hooks hooks;
  /// What the session's sockets, timers and forwards run on; given to every connect. Null:
  /// the session makes one of its own ("tarn-io").
  io::ExecutorPtr executor;
  /// Null: the session forwards on a forwarder of its own, on `executor`, and stops it when
  /// it ends. Set: shared with other sessions (and best on `executor`); its owner stops it.
  /// Either way no callback of the session runs after ~Session.
  std::shared_ptr<forwarder::Forwarder> forwarder;
  /// Connects; tests put a fake in. Empty: transport::ConnectWithFallback.
  std::function<Result<transport::TransportPtr>(const Context&, const transport::Options&)>
      connector;
};

class Session {
public:
  /// The session ends when `ctx` is cancelled; `reporter` must outlive the session.
  Session(Settings settings, const Context& ctx, Reporter& reporter);
  /// Stops the forwards (their grace, then cancelled); no callback runs after it. With a
  /// shared forwarder only this session's forwards are ended.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Connects, waits and reconnects by the policy, on the caller's thread; returns once every
  /// thread of the transport has been joined. The exit status: 0 after the cancellation of
  /// the context (orderly close), 1 after a loss that is not reconnected, a refusal, or the
  /// last of `maxRetries` failed attempts.
  int run();

  /// The request handler: routes `req`, forwards it on the session's loop (or answers it as
  /// the route says), fits the answer to the responder's limit, sends it, then reports the
  /// exchange. Returns at once; safe from any thread.
  void handle(IncomingRequest req, Responder responder);

  /// The session's context: ends with the caller's.
  const Context& context() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace tarn::session
