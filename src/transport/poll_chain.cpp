#include "transport/poll_chain.h"

#include <algorithm>
#include <cassert>

#include "transport/poll_messages.h"

namespace tarn::transport::detail {

namespace {

// Replies are read whole; this cap only keeps a broken relay from exhausting memory.
constexpr std::size_t kMaxNextReply = 1u << 30;

std::string bearer(const std::string& key) {
  return "Bearer " + key;
}

/// The way back of one handed-over request. A responder dropped unsent still moves the
/// chain on (the relay answers that request itself once it times out).
struct PendingAnswer {
  std::function<void(std::optional<ForwardResult>)> deliver;
  bool sent = false;
  ~PendingAnswer() {
    if (!sent)
      deliver(std::nullopt);
  }
};

} // namespace

PollChain::PollChain(Options opts, std::string base, const Context& callerCtx,
                     const PollTimings& timings, io::ExecutorPtr exec, http::AsyncLoop& loop,
                     RequestRunner& runner)
    : opts_(std::move(opts)), base_(std::move(base)), ctx_(Context::withCancel(callerCtx)),
      timings_(timings), exec_(std::move(exec)), pause_(exec_->context()), loop_(&loop),
      runner_(&runner) {}

void PollChain::start() {
  post([self = shared_from_this()] { self->poll(); });
}

void PollChain::cancel() {
  ctx_.cancel();
  post([self = shared_from_this()] { self->pause_.cancel(); });
}

bool PollChain::waitEnded(std::chrono::milliseconds bound) {
  MutexLock lk(mu_);
  return endedCv_.waitFor(lk, bound, [&]() TARN_REQUIRES(mu_) { return ended_; });
}

void PollChain::detach() {
  MutexLock lk(mu_);
  loop_ = nullptr;
  runner_ = nullptr;
  ended_ = true;
  endedCv_.notifyAll();
}

bool PollChain::attached() const {
  MutexLock lk(mu_);
  return loop_ != nullptr;
}

template <class F> void PollChain::post(F&& fn) {
  MutexLock lk(mu_);
  if (loop_)
    exec_->post(std::forward<F>(fn));
}

bool PollChain::submit(const Context& ctx, http::Request req,
                       std::function<void(Result<http::Response>)> then) {
  MutexLock lk(mu_);
  if (!loop_)
    return false;
  // The loop runs on the executor: its outcomes come there, in turn with the chain's steps.
  return loop_->submit(
      ctx, std::move(req),
      [self = shared_from_this(), then = std::move(then)](Result<http::Response> res) mutable {
        assert(self->exec_->onThread());
        if (self->attached())
          then(std::move(res));
      });
}

void PollChain::end() {
  MutexLock lk(mu_);
  ended_ = true;
  endedCv_.notifyAll();
}

http::Request PollChain::disconnectRequest() const {
  http::Request req;
  req.method = "POST";
  req.url = base_ + "/disconnect";
  req.headers = {{"Authorization", bearer(opts_.APIKey)}};
  req.declareZeroLength = true;
  req.timeout = timings_.disconnectTimeout;
  req.readBody = false;
  return req;
}

void PollChain::sendDisconnectLater() {
  // Not bound to any context: the notice also leaves after the caller's cancellation.
  (void)submit(Context::background(), disconnectRequest(), [](Result<http::Response>) {});
}

void PollChain::poll() {
  assert(exec_->onThread());
  if (ctx_.cancelled())
    return end();
  http::Request next;
  next.url = base_ + "/next?waitMs=" + std::to_string(timings_.waitMs);
  next.headers = {{"Authorization", bearer(opts_.APIKey)}};
  next.timeout = timings_.pollTimeout;
  next.maxBodyBytes = kMaxNextReply;
  if (!submit(ctx_, std::move(next), [self = shared_from_this()](Result<http::Response> res) {
        self->onNext(std::move(res));
      }))
    end();
}

void PollChain::onNext(Result<http::Response> res) {
  assert(exec_->onThread());
  auto after = [this](std::chrono::milliseconds delay, auto then) {
    pause_.expires_after(delay);
    pause_.async_wait([self = shared_from_this(), then](boost::system::error_code) {
      // Close cancels the pause; the caller's cancellation is seen when it ends.
      if (self->ctx_.cancelled())
        return self->end();
      then(*self);
    });
  };
  if (!res.ok()) {
    if (ctx_.cancelled())
      return end();
    return after(timings_.retryDelay, [](PollChain& c) { c.poll(); });
  }
  if (res->status == 401 || res->status == 404) {
    relayEnded_.store(true);
    if (!ctx_.cancelled() && opts_.OnDisconnect)
      opts_.OnDisconnect("poll session ended (HTTP " + std::to_string(res->status) + ")");
    return end();
  }
  const bool success = res->status >= 200 && res->status <= 299;
  // "No request waiting": poll again at once.
  if (success && res->body.empty() && res->bodyError.empty()) {
    badDelay_ = std::chrono::milliseconds{0};
    return poll();
  }
  Result<std::vector<IncomingRequest>> batch = decodePollBatch(res->body);
  // A body cut short by Close or the caller's cancellation is no bad answer.
  if (!batch.ok() && ctx_.cancelled())
    return end();
  const bool forwardIt = batch.ok();
  if (forwardIt)
    for (IncomingRequest& in : *batch)
      batch_.push_back(std::move(in));
  if (batch.ok() && success) {
    badDelay_ = std::chrono::milliseconds{0};
    return forwardNext();
  }
  // Answers that are not a Next reply: waited on like network failures, growing while they
  // last, so a broken relay or proxy is not asked again at once, forever.
  if (badDelay_.count() == 0) {
    badDelay_ = timings_.retryDelay;
    if (opts_.OnLog)
      opts_.OnLog("poll: unexpected answer to Next (HTTP " + std::to_string(res->status) +
                  (batch.ok() ? "" : ", " + batch.error().text) + "); retrying");
  } else {
    badDelay_ = std::min(badDelay_ * 2, timings_.badReplyDelayMax);
  }
  after(badDelay_, [forwardIt](PollChain& c) { forwardIt ? c.forwardNext() : c.poll(); });
}

// Strictly in order: the next request is handed over once the last one's answer is posted;
// a cancellation does not stop a batch already in.
void PollChain::forwardNext() {
  assert(exec_->onThread());
  if (batch_.empty())
    return poll();
  if (!attached())
    return; // ended already
  IncomingRequest in = std::move(batch_.front());
  batch_.pop_front();
  forward(std::move(in));
}

void PollChain::forward(IncomingRequest in) {
  std::string what = in.Method + " " + in.Path + " (request " + in.RequestID + ")";
  if (!opts_.Handle && !opts_.OnRequest) {
    // A caller without a handler still gets every request answered, never a crash.
    ForwardResult r;
    r.RequestID = in.RequestID;
    r.StatusCode = 502;
    r.Headers = HeaderMap{};
    r.Error = "no request handler";
    return respond(r, std::move(what));
  }
  if (opts_.Handle) {
    auto pending = std::make_shared<PendingAnswer>();
    pending->deliver = [self = shared_from_this(), what](std::optional<ForwardResult> r) {
      self->post([self, what, r = std::move(r)]() mutable {
        if (r)
          self->respond(*r, std::move(what));
        else
          self->forwardNext();
      });
    };
    return opts_.Handle(std::move(in), Responder({}, [pending](ForwardResult r) {
                          pending->sent = true;
                          pending->deliver(std::move(r));
                        }));
  }
  // OnRequest may wait: it runs on the runner's worker, never here. Its answer is posted
  // straight to the executor: the runner is joined before an executor of the transport's own
  // stops.
  MutexLock lk(mu_);
  if (!runner_)
    return;
  runner_->submit([self = shared_from_this(), in = std::move(in),
                   what = std::move(what)](const Context& forwardCtx) mutable {
    ForwardResult r = self->opts_.OnRequest(forwardCtx, std::move(in));
    self->exec_->post([self, r = std::move(r), what = std::move(what)]() mutable {
      self->respond(r, std::move(what));
    });
  });
}

/// Posts the answer; one that does not reach the relay is said so, naming the request
/// (`what`), since its log line already claimed the local status. Never retried.
void PollChain::respond(const ForwardResult& result, std::string what) {
  assert(exec_->onThread());
  auto body = std::make_shared<const std::string>(pollResponseBody(result));
  http::Request req;
  req.method = "POST";
  req.url = base_ + "/respond";
  req.headers = {{"Authorization", bearer(opts_.APIKey)}, {"Content-Type", "application/json"}};
  req.body = *body;
  req.sendBody = true;
  req.timeout = timings_.pollTimeout;
  req.readBody = false;
  const bool accepted =
      submit(ctx_, std::move(req),
             [self = shared_from_this(), body, what = std::move(what)](Result<http::Response> res) {
               std::string reason;
               if (!res.ok())
                 reason = res.error().text;
               else if (res->status < 200 || res->status > 299)
                 reason = "the relay answered HTTP " + std::to_string(res->status);
               // At Close the answer goes nowhere by design; nothing to tell.
               if (!reason.empty() && !self->ctx_.cancelled() && self->opts_.OnLog)
                 self->opts_.OnLog("answer not delivered: " + what + ": " + reason);
               self->forwardNext();
             });
  if (!accepted)
    end();
}

} // namespace tarn::transport::detail
