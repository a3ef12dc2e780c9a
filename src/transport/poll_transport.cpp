// The long-poll transport: one POST registers the session, then a single task asks the relay
// for requests, forwards them one after another and posts each answer back.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/base.h"
#include "http/http.h"
#include "transport/detail.h"
#include "transport/poll_messages.h"
#include "transport/request_runner.h"

namespace tarn::transport {
namespace {

constexpr const char* kPollPrefix = "/api/v1/tunnels/poll/";
constexpr const char* kTransportName = "http-poll";
// Replies are read whole; these caps only keep a broken relay from exhausting memory.
constexpr std::size_t kMaxRegisterReply = 16u << 20;
constexpr std::size_t kMaxNextReply = 1u << 30;

std::string bearer(const std::string& key) {
  return "Bearer " + key;
}

class pollTransport final : public ActiveTransport {
public:
  pollTransport(SessionInfo session, Options opts, const Context& callerCtx,
                detail::PollTimings timings)
      : session_(std::move(session)), serverURL_(opts.ServerURL), apiKey_(opts.APIKey),
        opts_(std::move(opts)), ctx_(Context::WithCancel(callerCtx)), timings_(timings),
        base_(serverURL_ + kPollPrefix + detail::escapePathSegment(session_.SessionID)),
        // One worker: the poll task itself, which forwards strictly in order.
        runner_(callerCtx, detail::RequestRunner::Limits{.maxWorkers = 1,
                                                         .idleRetire = std::chrono::hours(1),
                                                         .grace = timings.closeGrace}) {}

  ~pollTransport() override { (void)Close(); }

  void start() {
    runner_.submit([this](const Context& forwardCtx) { run(forwardCtx); });
  }

  Status Close() override {
    std::call_once(once_, [this] {
      ctx_.cancel();
      // A session the relay has ended (401 or 404 on Next) is not told again.
      if (relayEnded_.load()) {
        runner_.stop();
        return;
      }
      // Not bound to any context: the notice also leaves after the caller's cancellation.
      http::Request req;
      req.method = "POST";
      req.url = base_ + "/disconnect";
      req.headers = {{"Authorization", bearer(apiKey_)}};
      req.declareZeroLength = true;
      req.timeout = timings_.disconnectTimeout;
      req.readBody = false;
      (void)http::perform(Context::Background(), req);
      // The request being forwarded, if any, finishes within the grace; then the task ends.
      runner_.stop();
    });
    return {};
  }

  SessionInfo Session() const override { return session_; }

private:
  void run(const Context& forwardCtx) {
    http::Request next;
    next.url = base_ + "/next?waitMs=" + std::to_string(timings_.waitMs);
    next.headers = {{"Authorization", bearer(apiKey_)}};
    next.timeout = timings_.pollTimeout;
    next.maxBodyBytes = kMaxNextReply;

    // Answers that are not a Next reply: waited on like network failures, growing while
    // they last, so a broken relay or proxy is not asked again at once, forever.
    std::chrono::milliseconds badDelay{0};
    while (!ctx_.cancelled()) {
      Result<http::Response> res = http::perform(ctx_, next);
      if (!res.ok()) {
        if (ctx_.cancelled())
          return;
        // Deliberately not cut short: the loop condition decides after the pause.
        std::this_thread::sleep_for(timings_.retryDelay);
        continue;
      }
      if (res->status == 401 || res->status == 404) {
        relayEnded_.store(true);
        if (ctx_.cancelled() || !opts_.OnDisconnect)
          return;
        opts_.OnDisconnect("poll session ended (HTTP " + std::to_string(res->status) + ")");
        return;
      }
      const bool success = res->status >= 200 && res->status <= 299;
      // "No request waiting": poll again at once.
      if (success && res->body.empty() && res->bodyError.empty()) {
        badDelay = std::chrono::milliseconds{0};
        continue;
      }
      Result<std::vector<IncomingRequest>> batch = detail::decodePollBatch(res->body);
      // A body cut short by Close or the caller's cancellation is no bad answer.
      if (!batch.ok() && ctx_.cancelled())
        return;
      if (!batch.ok() || !success) {
        if (badDelay.count() == 0) {
          badDelay = timings_.retryDelay;
          if (opts_.OnLog)
            opts_.OnLog("poll: unexpected answer to Next (HTTP " + std::to_string(res->status) +
                        (batch.ok() ? "" : ", " + batch.error().text) + "); retrying");
        } else {
          badDelay = std::min(badDelay * 2, timings_.badReplyDelayMax);
        }
        if (ctx_.waitFor(badDelay))
          return;
        if (!batch.ok())
          continue;
      } else {
        badDelay = std::chrono::milliseconds{0};
      }
      // Strictly in order on this task; a cancellation does not stop a batch already in.
      for (IncomingRequest& in : *batch) {
        std::string what = in.Method + " " + in.Path + " (request " + in.RequestID + ")";
        respond(forward(forwardCtx, std::move(in)), what);
      }
    }
  }

  ForwardResult forward(const Context& forwardCtx, IncomingRequest in) {
    if (opts_.OnRequest)
      return opts_.OnRequest(forwardCtx, std::move(in));
    // A caller without a handler still gets every request answered, never a crash.
    ForwardResult r;
    r.RequestID = in.RequestID;
    r.StatusCode = 502;
    r.Headers = HeaderMap{};
    r.Error = "no request handler";
    return r;
  }

  /// Posts the answer; one that does not reach the relay is said so, naming the request
  /// (`what`), since its log line already claimed the local status.
  void respond(const ForwardResult& result, const std::string& what) {
    const std::string body = detail::pollResponseBody(result);
    http::Request req;
    req.method = "POST";
    req.url = base_ + "/respond";
    req.headers = {{"Authorization", bearer(apiKey_)}, {"Content-Type", "application/json"}};
    req.body = body;
    req.sendBody = true;
    req.timeout = timings_.pollTimeout;
    req.readBody = false;
    Result<http::Response> res = http::perform(ctx_, req); // never retried
    std::string reason;
    if (!res.ok())
      reason = res.error().text;
    else if (res->status < 200 || res->status > 299)
      reason = "the relay answered HTTP " + std::to_string(res->status);
    // At Close the answer goes nowhere by design; nothing to tell.
    if (reason.empty() || ctx_.cancelled() || !opts_.OnLog)
      return;
    opts_.OnLog("answer not delivered: " + what + ": " + reason);
  }

  const SessionInfo session_;
  const std::string serverURL_;
  const std::string apiKey_;
  const Options opts_;
  const Context ctx_; // the transport's own; cancelled by Close or by the caller's context
  const detail::PollTimings timings_;
  const std::string base_; // server URL, prefix and escaped session id
  std::once_flag once_;
  std::atomic<bool> relayEnded_{false}; // the relay answered Next with 401 or 404
  detail::RequestRunner runner_;        // last: stopped before the members its task reads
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

  auto t = std::make_unique<pollTransport>(std::move(*session), std::move(opts), ctx, timings);
  t->start();
  return TransportPtr(std::move(t));
}

} // namespace detail

Result<TransportPtr> connectPoll(const Context& ctx, Options opts) {
  return detail::connectPollWith(ctx, std::move(opts), detail::PollTimings{});
}

} // namespace tarn::transport
