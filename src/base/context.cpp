#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace tarn {
namespace detail {

// child and err compare the stored number with 2 directly, so the values must not be changed
// alone.
enum class Reason : int { None = 0, Canceled = 1, Deadline = 2 };

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::stop_source source;
  std::atomic<int> reason{0};
  std::optional<Context::Clock::time_point> deadline;
  // Links this context to its parent's signal; destroyed with the state.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  // The first reason wins: a deadline that fires after a cancel leaves 1 in place. It is stored
  // before request_stop, which runs the callbacks on this thread, among them the children's links
  // that read it.
  void cancel(Reason r) {
    int expected = 0;
    reason.compare_exchange_strong(expected, static_cast<int>(r));
    source.request_stop();
  }
};

// If the stop was already requested, f runs inside the constructor.
struct CancelHook {
  template <class F> CancelHook(std::stop_token t, F&& f) : cb(std::move(t), std::forward<F>(f)) {}
  std::stop_callback<std::function<void()>> cb;
};

namespace {

/// One thread fires every deadline in the process, so a deadline costs no thread. The
/// thread is joined among the static destructors, after main has returned.
class DeadlineTimer {
public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }

  ~DeadlineTimer() {
    {
      MutexLock lk(mu_);
      stopping_ = true;
    }
    // The lock is released before the join, because run needs it to see stopping_ and return.
    cv_.notifyOne();
    if (thread_.joinable())
      thread_.join();
  }

  void add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    MutexLock lk(mu_);
    if (stopping_)
      return; // past the end of main: nothing waits for deadlines any more
    if (!thread_.joinable())
      thread_ = std::thread([this] {
        nameThisThread("tarn-deadline");
        run();
      });
    queue_.emplace(when, std::move(s));
    cv_.notifyOne();
  }

private:
  void run() {
    MutexLock lk(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // Each wait goes back to the top, so a newly added earlier deadline or a spurious wakeup is
      // judged afresh.
      if (Context::Clock::now() < it->first) {
        cv_.waitUntil(lk, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      // cancel runs callbacks that may themselves create a deadline; add would then need the lock
      // this thread holds.
      lk.unlock();
      if (auto s = weak.lock())
        s->cancel(Reason::Deadline);
      lk.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>>
      queue_ TARN_GUARDED_BY(mu_);
  bool stopping_ TARN_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

std::shared_ptr<ContextState> child(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>();
  s->deadline = parent->deadline;
  std::weak_ptr<ContextState> weak = s;
  // Both links are weak: a strong one to the child, stored in the child, would never be freed. If
  // the parent is gone the reason falls back to Canceled.
  std::weak_ptr<ContextState> weakParent = parent;
  // With the parent already stopped the callback runs right here, so s must be owned by its
  // shared_ptr before this.
  s->parentLink.emplace(parent->source.get_token(), std::function<void()>([weak, weakParent] {
                          auto c = weak.lock();
                          if (!c)
                            return;
                          auto p = weakParent.lock();
                          int r = p ? p->reason.load() : 1;
                          c->cancel(r == 2 ? Reason::Deadline : Reason::Canceled);
                        }));
  return s;
}

} // namespace
} // namespace detail

CancelRegistration::CancelRegistration() = default;
CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;
CancelRegistration& CancelRegistration::operator=(CancelRegistration&&) noexcept = default;
CancelRegistration::~CancelRegistration() = default;
void CancelRegistration::reset() {
  // Unregisters the callback; if it is running on another thread, this waits for it to finish.
  hook_.reset();
}

Context Context::background() {
  // Shared root; nothing ever cancels it.
  static const auto root = std::make_shared<detail::ContextState>();
  return Context(root);
}

Context Context::withCancel(const Context& parent) {
  return Context(detail::child(parent.state_));
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = detail::child(parent.state_);
  if (!s->deadline || deadline < *s->deadline)
    s->deadline = deadline;
  if (Clock::now() >= *s->deadline)
    s->cancel(detail::Reason::Deadline);
  else
    detail::DeadlineTimer::instance().add(*s->deadline, s);
  return Context(std::move(s));
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const {
  state_->cancel(detail::Reason::Canceled);
}

bool Context::cancelled() const {
  return state_->source.stop_requested();
}

std::string Context::err() const {
  if (!cancelled())
    return {};
  return state_->reason.load() == 2 ? "context deadline exceeded" : "context canceled";
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!state_->deadline)
    return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

// The callback stays registered only while the returned value lives, so the caller must keep it.
// On a cancelled context fn runs before this returns.
CancelRegistration Context::onCancel(std::function<void()> fn) const {
  CancelRegistration r;
  r.hook_ = std::make_unique<detail::CancelHook>(state_->source.get_token(), std::move(fn));
  return r;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so the wait ends by stop or timeout; the result tells whether the
  // context is cancelled, not which ended the wait.
  return cv.wait_for(lk, state_->source.get_token(), timeout, [] { return false; }), cancelled();
}

void Context::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Nothing notifies cv but the stop token, so this blocks for good on a context that is never
  // cancelled.
  cv.wait(lk, state_->source.get_token(), [] { return false; });
}

} // namespace tarn
