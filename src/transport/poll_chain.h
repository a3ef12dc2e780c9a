#pragma once
// The long-poll session's one chain of steps on the I/O executor: ask the relay for requests
// (Next), hand each one over in order, post its answer back (Respond), then ask again. No step
// waits: each transfer's outcome arrives as a completion. Internal to the module.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "base/base.h"
#include "http/http.h"
#include "io/io.h"
#include "transport/detail.h"
#include "transport/request_runner.h"
#include "transport/transport.h"

namespace tarn::transport::detail {

class PollChain : public std::enable_shared_from_this<PollChain> {
public:
  /// `base` is the session's URL (server, prefix, escaped id). The transfers go to `loop`,
  /// and OnRequest (when Handle is not set) to `runner`; both stay valid until detach().
  PollChain(Options opts, std::string base, const Context& callerCtx, const PollTimings& timings,
            io::ExecutorPtr exec, http::AsyncLoop& loop, RequestRunner& runner);

  void start();
  /// Close's first step, from any thread: no Next after this, a pause ends at once. The
  /// requests of a batch already in are still handed over until detach().
  void cancel();
  /// Waits at most `bound` for the chain to stop (never call it on the executor's thread).
  bool waitEnded(std::chrono::milliseconds bound);
  /// Nothing is handed over, submitted or posted after this; the loop and the runner may go.
  void detach();
  /// The relay ended the session (401 or 404 on Next): it is not told again.
  bool relayEnded() const { return relayEnded_.load(); }
  /// The disconnect notice, sent without waiting: for a Close on the executor's thread.
  void sendDisconnectLater();
  /// The request the disconnect notice is.
  http::Request disconnectRequest() const;

private:
  using Clock = std::chrono::steady_clock;

  void poll();
  void onNext(Result<http::Response> res);
  void forwardNext();
  void forward(IncomingRequest in);
  void respond(const ForwardResult& result, std::string what);
  void end();
  bool attached() const;
  /// Runs `fn` on the executor unless detached.
  template <class F> void post(F&& fn);
  /// Hands `req` to the loop; `then` gets the outcome on the executor, unless detached by
  /// then. False when detached.
  bool submit(const Context& ctx, http::Request req,
              std::function<void(Result<http::Response>)> then);

  const Options opts_;
  const std::string base_;
  const Context ctx_; // the transport's own; cancelled by Close or by the caller's context
  const PollTimings timings_;
  const io::ExecutorPtr exec_;
  std::atomic<bool> relayEnded_{false};

  // Executor only.
  boost::asio::steady_timer pause_;
  std::deque<IncomingRequest> batch_;
  std::chrono::milliseconds badDelay_{0};

  mutable Mutex mu_;
  CondVar endedCv_;
  http::AsyncLoop* loop_ TARN_GUARDED_BY(mu_);
  RequestRunner* runner_ TARN_GUARDED_BY(mu_);
  bool ended_ TARN_GUARDED_BY(mu_) = false;
};

} // namespace tarn::transport::detail
