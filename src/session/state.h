#pragma once
// What the handler and the runner share with the callbacks they give the transports.
// Internal to the module.

#include <atomic>
#include <memory>

#include "session/disconnect_slot.h"
#include "session/session.h"

namespace tarn::session {

struct Session::State {
  State(Settings s, const Context& parent, Reporter& r)
      : settings(std::move(s)), ctx(Context::WithCancel(parent)), reporter(r), forwarder(ctx) {}

  /// The handler for requests of the connection whose loss `loss` records; `ctx` is the
  /// forward's context (the transport's for a blocking call), null for the forwarder's own.
  void handle(const std::shared_ptr<detail::DisconnectSlot>& loss, const Context* ctx,
              IncomingRequest req, Responder responder);

  /// The options of one connect asking for `subdomain`, whose loss goes to `loss`.
  transport::Options optionsFor(const std::shared_ptr<State>& self, const std::string& subdomain,
                                const std::shared_ptr<detail::DisconnectSlot>& loss);

  const Settings settings;
  const Context ctx;
  Reporter& reporter;
  forwarder::Forwarder forwarder; // the session's one forward loop, across reconnects
  /// While a reconnect attempt runs: the cascade's per-transport notices are left out.
  std::atomic<bool> quietCascade{false};
};

} // namespace tarn::session
