#pragma once
// Cancellation context: a tree of cancel signals with optional deadlines.
// Cancelling a context cancels all its children; a child's deadline is never later
// than its parent's. Copies share state. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarn {

namespace detail {
struct ContextState;
struct CancelHook;
} // namespace detail

class Context;

/// Unregisters a cancel callback when destroyed. Move-only.
class CancelRegistration {
public:
  CancelRegistration();
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  /// Unregister now; waits for the callback to finish if it is running on another thread.
  void reset();

private:
  friend class Context;
  std::unique_ptr<detail::CancelHook> hook_;
};

class Context {
public:
  using Clock = std::chrono::steady_clock;

  /// The root: never cancelled, no deadline.
  static Context background();
  /// A child that is cancelled by cancel() or when the parent is.
  static Context withCancel(const Context& parent);
  /// A child that is also cancelled at `deadline` (or the parent's, if earlier).
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  /// Cancels this context and its descendants. Idempotent.
  void cancel() const;
  bool cancelled() const;
  /// Empty while live; "context canceled" or "context deadline exceeded" afterwards.
  std::string err() const;
  std::optional<Clock::time_point> deadline() const;
  /// Time left before the deadline (zero when passed); nullopt without a deadline.
  std::optional<Clock::duration> remaining() const;

  /// Runs `fn` once when the context is cancelled, on the cancelling thread (or at once,
  /// on this thread, if it already is). The callback must not block for long.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  /// Blocks until cancelled or `timeout` passes. Returns true when cancelled.
  bool waitFor(Clock::duration timeout) const;
  /// Blocks until cancelled (including by its deadline). Use only on contexts that
  /// are sure to end.
  void wait() const;

private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

} // namespace tarn
