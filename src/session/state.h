#pragma once
// What the handler and the runner share with the callbacks they give the transports.
// Internal to the module.

#include <atomic>
#include <memory>

#include "session/disconnect_slot.h"
#include "session/forward_gate.h"
#include "session/session.h"

namespace tarn::session {

struct Session::State {
  State(Settings s, const Context& parent, Reporter& r)
      : settings(std::move(s)), ctx(Context::withCancel(parent)), reporter(r),
        executor(settings.executor ? settings.executor : ownExecutor()),
        forwarder(settings.forwarder ? settings.forwarder
                                     : std::make_shared<forwarder::Forwarder>(ctx, executor)),
        ownsForwarder(!settings.forwarder), sharedCtx(Context::withCancel(ctx)) {}

  /// The handler for requests of the connection whose loss `loss` records; `ctx` is the
  /// forward's context (the transport's for a blocking call), null for the session's own.
  void handle(const std::shared_ptr<detail::DisconnectSlot>& loss, const Context* ctx,
              IncomingRequest req, Responder responder);

  /// The options of one connect asking for `subdomain`, whose loss goes to `loss`.
  transport::Options optionsFor(const std::shared_ptr<State>& self, const std::string& subdomain,
                                const std::shared_ptr<detail::DisconnectSlot>& loss);

  /// Ends the session's forwards (their grace, then cancelled); after it no completion
  /// touches the session.
  void endForwards();

  /// Null when none can be had (no descriptors): the transports and the forwarder then make
  /// their own, or answer that they cannot.
  static io::ExecutorPtr ownExecutor() {
    try {
      return std::make_shared<io::Executor>("tarn-io");
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  const Settings settings;
  const Context ctx;
  Reporter& reporter;
  const io::ExecutorPtr executor; // the session's sockets, timers and forwards
  /// The session's one forward loop, across reconnects; its own or shared.
  const std::shared_ptr<forwarder::Forwarder> forwarder;
  const bool ownsForwarder;
  /// What this session's forwards run under on a shared forwarder: ended by ~Session.
  const Context sharedCtx;
  const std::shared_ptr<detail::ForwardGate> gate = std::make_shared<detail::ForwardGate>();
  /// While a reconnect attempt runs: the cascade's per-transport notices are left out.
  std::atomic<bool> quietCascade{false};
};

} // namespace tarn::session
