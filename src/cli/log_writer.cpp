#include "cli/log_writer.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <utility>
#include <vector>

#include "cli/signal_watch.h"

namespace tarn::cli {
namespace {

// Sent to the writer thread to end a write(2) that a stalled output holds. The handler does
// nothing; it is installed without SA_RESTART so that the write returns with EINTR. SIGURG
// is ignored by default, so one arriving from elsewhere changes nothing.
constexpr int kInterruptSignal = SIGURG;

// Lines queued while the writer was busy are joined up to this size for one write.
constexpr std::size_t kBatchBytes = 64 * 1024;
// After a write the writer lets lines gather this long before the next one: under load that
// is one write and one wake-up every few milliseconds, not one per request. A line that
// comes to an idle writer goes out at once.
constexpr auto kGather = std::chrono::milliseconds(2);

extern "C" void onInterrupt(int) {}

void installInterruptHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(kInterruptSignal, &sa, nullptr);
  });
}

} // namespace

// What a line made on the writer thread counts for in the queue's byte limit.
constexpr std::size_t kMadeLineEstimate = 256;

std::string droppedLinesNotice(std::size_t count, std::string_view stream) {
  return "[tarn] " + std::to_string(count) + (count == 1 ? " log line" : " log lines") +
         " dropped: " + std::string(stream) + " is not keeping up\n";
}

LogWriter::LogWriter(int fd, LogLimits limits)
    : fd_(fd), limits_(limits),
      stream_(fd == STDERR_FILENO ? "standard error" : "standard output") {
  installInterruptHandler();
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  close(std::chrono::seconds(2));
}

void LogWriter::post(std::string text, Drop drop) {
  const std::size_t bytes = text.size();
  push(Entry{std::move(text), nullptr, 0, bytes}, drop);
}

void LogWriter::post(Line make, Drop drop) {
  push(Entry{std::string(), std::move(make), 0, kMadeLineEstimate}, drop);
}

void LogWriter::push(Entry e, Drop drop) {
  {
    MutexLock lk(mu_);
    if (closing_)
      return;
    const bool full = queue_.size() >= limits_.maxLines ||
                      (!queue_.empty() && queuedBytes_ + e.bytes > limits_.maxBytes);
    if (full && drop == Drop::WhenFull) {
      ++dropped_;
      return;
    }
    queuedBytes_ += e.bytes;
    e.droppedBefore = dropped_;
    queue_.push_back(std::move(e));
    dropped_ = 0;
    // A writer that is busy takes this line with the batch it is on: waking it costs a
    // system call per request under load.
    if (!writerIdle_)
      return;
  }
  wake_.notifyOne();
}

bool LogWriter::close(std::chrono::milliseconds bound) {
  MutexLock lk(mu_);
  if (closing_ || !thread_.joinable())
    return false;
  closing_ = true;
  wake_.notifyOne();
  if (!done_.waitFor(lk, bound, [&]() TARN_REQUIRES(mu_) { return finished_; })) {
    abandon_ = true;
    wake_.notifyOne();
    // Repeated: a signal that arrives just before the write begins is missed by it.
    while (!done_.waitFor(lk, std::chrono::milliseconds(10),
                          [&]() TARN_REQUIRES(mu_) { return finished_; }))
      ::pthread_kill(thread_.native_handle(), kInterruptSignal);
  }
  lk.unlock();
  thread_.join();
  return !abandon_;
}

void LogWriter::run() {
  nameThisThread(fd_ == STDERR_FILENO ? "tarn-log-err" : "tarn-log");
  // The session's close signals belong to its signal watch, which may start after this.
  sigset_t closing;
  sigemptyset(&closing);
  for (int sig : kCloseSignals)
    sigaddset(&closing, sig);
  ::pthread_sigmask(SIG_BLOCK, &closing, nullptr);
  std::string batch;
  MutexLock lk(mu_);
  for (;;) {
    writerIdle_ = true;
    wake_.wait(lk, [&]() TARN_REQUIRES(mu_) { return !queue_.empty() || closing_ || abandon_; });
    writerIdle_ = false;
    if (abandon_)
      break;
    if (queue_.empty()) {
      // Closing with nothing left: lines dropped since the last one written still count.
      if (const std::size_t n = std::exchange(dropped_, 0)) {
        lk.unlock();
        writeWhole(droppedLinesNotice(n, stream_));
        lk.lock();
      }
      break;
    }
    // Everything queued goes out in one write, each line whole and in order, made here
    // outside the lock; a line that is large alone is written from its own buffer rather
    // than copied into the batch.
    std::vector<Entry> taken;
    std::size_t takenBytes = 0;
    while (!queue_.empty() && (taken.empty() || takenBytes + queue_.front().bytes <= kBatchBytes)) {
      takenBytes += queue_.front().bytes;
      queuedBytes_ -= queue_.front().bytes;
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lk.unlock();
    batch.clear();
    for (Entry& e : taken) {
      if (e.make)
        e.text = e.make();
      if (e.droppedBefore)
        batch += droppedLinesNotice(e.droppedBefore, stream_);
      if (taken.size() == 1 && batch.empty()) {
        writeWhole(e.text); // a failed write loses the line, as a direct write would
        break;
      }
      batch += e.text;
    }
    if (!batch.empty())
      writeWhole(batch);
    taken.clear(); // what the lines held goes before the lock is taken again
    lk.lock();
    gather(lk);
  }
  finished_ = true;
  done_.notifyAll();
}

void LogWriter::gather(MutexLock& lk) {
  wake_.waitFor(lk, kGather, [&]() TARN_REQUIRES(mu_) { return closing_ || abandon_; });
}

bool LogWriter::writeWhole(std::string_view text) {
  while (!text.empty()) {
    if (abandon_)
      return false;
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output left non-blocking by someone else: wait for room, a bounded step at a time.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

} // namespace tarn::cli
