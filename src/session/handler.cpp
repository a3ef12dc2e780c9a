// The request handler: one path for every transport, from the relayed request to the answer
// sent back and the exchange reported.

#include <optional>
#include <utility>

#include "session/state.h"

namespace tarn::session {

namespace {

std::string cutLine(const std::string& requestId, std::size_t cut, const std::string& what) {
  return "answer to " + requestId + ": body cut by " + std::to_string(cut) + " bytes to fit " +
         what;
}

} // namespace

void Session::State::handle(const std::shared_ptr<detail::DisconnectSlot>& loss,
                            const Context* forwardCtx, IncomingRequest req, Responder responder) {
  const auto received = std::chrono::system_clock::now();
  Route route = settings.hooks.route ? settings.hooks.route(req) : Route{};
  if (route.signature)
    req.Signature = std::move(route.signature);
  std::optional<std::string> receivedPath;
  if (route.path)
    receivedPath = std::exchange(req.Path, *route.path);
  // Counted until its completion has run, which ~Session waits for.
  const bool entered = gate->enter();
  // Runs once, on the forward loop (or here, for an answer made here): it only fits, hands
  // the exchange to the reporter and queues the send.
  // ForwardDone is a std::function, so the move-only responder is held by a pointer.
  auto done = [this, gate = gate, entered, loss, received,
               responder = std::make_shared<Responder>(std::move(responder)),
               receivedPath = std::move(receivedPath),
               name = std::move(route.name)](IncomingRequest back, ForwardResult result) mutable {
    if (!entered || !gate->beginCompletion()) {
      responder->send(std::move(result)); // the session has gone: only the answer goes
      return;
    }
    if (receivedPath)
      back.Path = std::move(*receivedPath); // the log and the inspector show what came in
    if (!name.empty())
      result.Route = std::move(name);
    // Before the exchange is reported, so the log line and the event show the cut.
    if (const std::size_t cut = responder->fit(result))
      reporter.status(cutLine(result.RequestID, cut, responder->limit().what));
    auto ex = std::make_shared<Exchange>();
    ex->request = std::move(back);
    ex->result = result;
    // The answer goes back over the transport that brought the request: once that one is
    // lost, so is the answer, and a session that goes on must not report a success.
    ex->delivered = settings.reconnect == ReconnectPolicy::Never || !loss || !loss->lost();
    ex->tag = settings.tag;
    ex->received = received;
    ExchangePtr shared = std::move(ex);
    reporter.answered(shared);
    responder->send(std::move(result));
    if (settings.hooks.finished)
      settings.hooks.finished(shared);
    gate->endCompletion();
  };

  if (route.answer) {
    ForwardResult answer = std::move(*route.answer);
    if (answer.RequestID.empty())
      answer.RequestID = req.RequestID;
    done(std::move(req), std::move(answer));
    return;
  }
  const std::string& target = route.target.empty() ? settings.localTarget : route.target;
  const forwarder::ForwardOptions& options = route.options ? *route.options : settings.forward;
  if (forwardCtx) {
    // A blocking caller (a transport without Handle) forwards on its own thread: a hand over
    // to the loop and back would only add a wake-up each way.
    IncomingRequest keep = req; // the log line's copy; the body is shared
    ForwardResult result = forwarder::ForwardRaw(*forwardCtx, target, std::move(req), options);
    done(std::move(keep), std::move(result));
    return;
  }
  if (ownsForwarder)
    forwarder->forward(target, std::move(req), options, std::move(done));
  else
    forwarder->forward(sharedCtx, target, std::move(req), options, std::move(done));
}

void Session::handle(IncomingRequest req, Responder responder) {
  state_->handle(nullptr, nullptr, std::move(req), std::move(responder));
}

} // namespace tarn::session
