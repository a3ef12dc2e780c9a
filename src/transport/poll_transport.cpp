// The long-poll transport: one POST registers the session, then its chain on the I/O executor
// asks the relay for requests, hands them over one after another and posts each answer back.

#include <mutex>
#include <string>

#include "base/base.h"
#include "http/http.h"
#include "transport/detail.h"
#include "transport/poll_chain.h"
#include "transport/poll_messages.h"

namespace tarn::transport {
namespace {

constexpr const char* kPollPrefix = "/api/v1/tunnels/poll/";
constexpr const char* kTransportName = "http-poll";
// Replies are read whole; this cap only keeps a broken relay from exhausting memory.
constexpr std::size_t kMaxRegisterReply = 16u << 20;
// Next, Respond and the disconnect notice: never more than two at once.
constexpr std::size_t kTransfers = 4;

std::string bearer(const std::string& key) {
  return "Bearer " + key;
}

io::ExecutorPtr executorFor(const Options& opts) {
  return opts.executor ? opts.executor : std::make_shared<io::Executor>("tarn-poll-io");
}

class pollTransport final : public ActiveTransport {
public:
  pollTransport(SessionInfo session, std::string base, Options opts, const Context& callerCtx,
                detail::PollTimings timings)
      : session_(std::move(session)), timings_(timings), exec_(executorFor(opts)),
        ownExecutor_(!opts.executor), loop_(exec_, {.maxInFlight = kTransfers}),
        // One worker, for an OnRequest that waits: the chain hands over one request at a time.
        // Close has given it its grace before it stops.
        runner_(callerCtx, detail::RequestRunner::Limits{.maxWorkers = 1,
                                                         .grace = std::chrono::milliseconds{0}}),
        chain_(std::make_shared<detail::PollChain>(std::move(opts), std::move(base), callerCtx,
                                                   timings, exec_, loop_, runner_)) {}

  ~pollTransport() override {
    (void)Close();
    chain_->detach(); // a Close on the executor's thread left it attached
  }

  bool usable() const { return loop_.usable(); }
  void start() {
    started_ = true;
    chain_->start();
  }

  Status Close() override {
    const bool onExecutor = exec_->onThread();
    std::call_once(once_, [&] {
      chain_->cancel();
      // A session the relay has ended (401 or 404 on Next) is not told again.
      if (chain_->relayEnded())
        return;
      if (onExecutor) {
        chain_->sendDisconnectLater();
        return;
      }
      // Not bound to any context: the notice also leaves after the caller's cancellation.
      (void)http::perform(Context::background(), chain_->disconnectRequest());
    });
    if (onExecutor)
      return {}; // nothing waits there; the destructor ends the rest
    MutexLock lk(endMu_);
    if (ended_)
      return {};
    ended_ = true;
    // The request being handed over, if any, is answered within the grace.
    if (started_)
      (void)chain_->waitEnded(timings_.closeGrace);
    chain_->detach();
    runner_.stop();
    // Only a disconnect notice sent from the executor's thread is left to finish.
    loop_.stop(timings_.disconnectTimeout);
    if (ownExecutor_)
      exec_->stop();
    return {};
  }

  SessionInfo Session() const override { return session_; }

private:
  const SessionInfo session_;
  const detail::PollTimings timings_;
  const io::ExecutorPtr exec_;
  const bool ownExecutor_;
  http::AsyncLoop loop_; // on exec_: stopped before an executor of the transport's own
  detail::RequestRunner runner_;
  std::shared_ptr<detail::PollChain> chain_; // detached before the loop and the runner go
  std::once_flag once_;
  Mutex endMu_; // Close and the destructor may both end it
  bool ended_ TARN_GUARDED_BY(endMu_) = false;
  bool started_ = false; // set before the transport is handed out
};

} // namespace

namespace detail {

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<TransportPtr> connectPollWith(const Context& ctx, Options opts, const PollTimings& timings) {
  // The registration waits for its answer on the calling thread.
  if (opts.executor && opts.executor->onThread())
    return Error{"the long-poll connect cannot wait on its own I/O executor"};
  const std::string body = pollRegisterBody(opts);
  http::Request req;
  req.method = "POST";
  req.url = opts.ServerURL + kPollPrefix + "register";
  req.headers = {{"Authorization", bearer(opts.APIKey)}, {"Content-Type", "application/json"}};
  req.body = body;
  req.sendBody = true;
  req.timeout = timings.registerTimeout;
  req.maxBodyBytes = kMaxRegisterReply;
  Result<http::Response> res = http::perform(ctx, req);
  if (!res.ok())
    return res.error();
  if (res->status < 200 || res->status > 299)
    return Error{"HTTP poll register failed (HTTP " + std::to_string(res->status) +
                     "): " + res->body,
                 res->body};
  if (!res->bodyError.empty())
    return Error{res->bodyError};
  Result<SessionInfo> session = decodePollSession(res->body);
  if (!session.ok())
    return session.error();
  session->Transport = kTransportName;

  std::string base = opts.ServerURL + kPollPrefix + escapePathSegment(session->SessionID);
  auto t = std::make_unique<pollTransport>(std::move(*session), std::move(base), std::move(opts),
                                           ctx, timings);
  if (!t->usable())
    return Error{std::string(http::kTooManyOpenFiles) + ": no descriptor left for long polling"};
  t->start();
  return TransportPtr(std::move(t));
}

} // namespace detail

Result<TransportPtr> connectPoll(const Context& ctx, Options opts) {
  return detail::connectPollWith(ctx, std::move(opts), detail::PollTimings{});
}

} // namespace tarn::transport
