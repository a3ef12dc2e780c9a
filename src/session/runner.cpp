// The session runner: connect, wait for a loss or the end, and by the policy connect again.

#include <future>

#include "session/state.h"

namespace tarn::session {

using std::chrono::milliseconds;
using transport::SessionInfo;
using transport::TransportPtr;

namespace {

/// The relay gave the name to someone else: the one refusal a fresh name cures.
bool takenByOthers(const std::string& error) {
  return asciiLower(error).find("reserved by another workspace") != std::string::npos;
}

/// A blocking caller's wait for the handler's answer (a transport that calls OnRequest).
struct AnswerSlot {
  Mutex mu;
  CondVar cv;
  std::optional<ForwardResult> answer TARN_GUARDED_BY(mu);
};

} // namespace

transport::Options Session::State::optionsFor(const std::shared_ptr<State>& self,
                                              const std::string& subdomain,
                                              const std::shared_ptr<detail::DisconnectSlot>& loss) {
  transport::Options o = settings.connect;
  o.Subdomain = subdomain;
  o.executor = executor;
  // Raw pointers: run() closes every transport, and the destructor stops the forwards,
  // before the state goes.
  State* st = self.get();
  o.Handle = [st, loss](IncomingRequest req, Responder responder) {
    st->handle(loss, nullptr, std::move(req), std::move(responder));
  };
  // For a transport that takes no Handle (every transport here takes it): called on the
  // transport's worker, which may wait.
  o.OnRequest = [st, loss](const Context& callCtx, IncomingRequest req) {
    auto slot = std::make_shared<AnswerSlot>();
    st->handle(loss, &callCtx, std::move(req), Responder({}, [slot](ForwardResult r) {
                 {
                   MutexLock lk(slot->mu);
                   slot->answer = std::move(r);
                 }
                 slot->cv.notifyAll();
               }));
    // The forward runs under `callCtx` and the forwarder's stop: either ends it, and every
    // forward's answer comes.
    MutexLock lk(slot->mu);
    slot->cv.wait(lk, [&]() TARN_REQUIRES(slot->mu) { return slot->answer.has_value(); });
    return std::move(*slot->answer);
  };
  o.OnLog = [st](const std::string& line) {
    if (!(st->quietCascade.load() && line.starts_with("Transport [")))
      st->reporter.status(line);
  };
  o.OnDisconnect = [loss](const std::string& reason) { loss->offer(reason); };
  return o;
}

Session::Session(Settings settings, const Context& ctx, Reporter& reporter)
    : state_(std::make_shared<State>(std::move(settings), ctx, reporter)) {}

Session::~Session() {
  state_->endForwards();
}

void Session::State::endForwards() {
  // How long a completion that began may still take: it never waits, so only a stuck
  // executor gets near it.
  constexpr std::chrono::seconds kCompletionBound{10};
  if (ownsForwarder) {
    forwarder->stop(); // every completion has run when it returns
  } else {
    // Shared: only this session's forwards end, as its own forwarder's would.
    if (!gate->waitIdle(forwarder::Forwarder::kStopGrace)) {
      sharedCtx.cancel();
      (void)gate->waitIdle(kCompletionBound);
    }
  }
  gate->close(kCompletionBound);
}

const Context& Session::context() const {
  return state_->ctx;
}

int Session::run() {
  State& st = *state_;
  const Settings& s = st.settings;
  auto connect = [&](const std::string& subdomain,
                     const std::shared_ptr<detail::DisconnectSlot>& loss) {
    transport::Options o = st.optionsFor(state_, subdomain, loss);
    return s.connector ? s.connector(st.ctx, o) : transport::ConnectWithFallback(st.ctx, o);
  };

  auto loss = std::make_shared<detail::DisconnectSlot>();
  auto connected = connect(s.connect.Subdomain, loss);
  if (!connected) {
    st.reporter.failed(connected.error().text);
    return 1; // the cascade has joined whatever it started
  }
  TransportPtr tunnel = std::move(connected).value();
  SessionInfo info = tunnel->Session();
  st.reporter.connected(info, nullptr);

  if (s.reconnect == ReconnectPolicy::Never) {
    std::optional<std::string> reason;
    {
      auto wake = st.ctx.onCancel([loss] { loss->wake(); });
      reason = loss->wait(st.ctx, detail::DisconnectSlot::BothPending::EitherAtRandom);
    }
    if (reason) {
      st.reporter.lost(*reason, false);
      // The process ends at once: forwards in flight are cancelled, not given their grace.
      st.ctx.cancel();
    } else {
      st.reporter.closed();
    }
    (void)tunnel->Close(); // joins every transport thread: no callback outlives this frame
    return reason ? 1 : 0;
  }

  Backoff backoff(s.backoff);
  for (;;) {
    std::optional<std::string> reason;
    {
      auto wake = st.ctx.onCancel([loss] { loss->wake(); });
      reason = loss->wait(st.ctx, detail::DisconnectSlot::BothPending::Cancellation);
    }
    if (!reason)
      break; // interrupted: the orderly close
    st.reporter.lost(*reason, true);
    (void)tunnel->Close();
    tunnel.reset();

    // The same place again: a static name as before, an ephemeral one by asking for it.
    std::string wanted = s.connect.Mode == "tunnel" ? info.Subdomain : s.connect.Subdomain;
    for (int attempt = 1; !tunnel; ++attempt) {
      const milliseconds delay = backoff.next();
      st.reporter.reconnecting(delay, attempt);
      if (st.ctx.waitFor(delay))
        break;
      loss = std::make_shared<detail::DisconnectSlot>();
      // The attempt's failure reaches the reporter whole: the cascade's notice per transport
      // would only say it again, each attempt.
      st.quietCascade.store(true);
      auto again = connect(wanted, loss);
      if (!again && !st.ctx.cancelled() && s.connect.Mode == "tunnel" && !info.IsStatic &&
          !wanted.empty() && takenByOthers(again.error().text)) {
        st.reporter.nameNotKept(wanted, again.error().text);
        wanted.clear();
        again = connect(wanted, loss);
      }
      st.quietCascade.store(false);
      if (st.ctx.cancelled()) {
        if (again)
          tunnel = std::move(again).value();
        break;
      }
      if (!again) {
        if (transport::isRelayRefusal(again.error()) ||
            (s.maxRetries > 0 && attempt >= s.maxRetries)) {
          st.reporter.failed(again.error().text);
          return 1;
        }
        st.reporter.attemptFailed(again.error().text, attempt);
        continue;
      }
      tunnel = std::move(again).value();
      const SessionInfo now = tunnel->Session();
      st.reporter.connected(now, &info);
      info = now;
      backoff.reset();
    }
    if (st.ctx.cancelled())
      break;
  }

  st.reporter.closed();
  if (tunnel)
    (void)tunnel->Close();
  return 0;
}

} // namespace tarn::session
