#include "cli/log_writer.h"

#include <cerrno>
#include <csignal>
#include <limits>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>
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

namespace {

DrainOptions writerOptions(int fd, LogLimits limits) {
  installInterruptHandler();
  DrainOptions o;
  o.threadName = fd == STDERR_FILENO ? "tarn-log-err" : "tarn-log";
  o.limits = {limits.maxLines, limits.maxBytes};
  o.batchItems = std::numeric_limits<std::size_t>::max(); // the bytes bound a batch
  o.batchBytes = kBatchBytes;
  o.gather = kGather;
  o.onStart = [] {
    // The session's close signals belong to its signal watch, which may start after this.
    sigset_t closing;
    sigemptyset(&closing);
    for (int sig : kCloseSignals)
      sigaddset(&closing, sig);
    ::pthread_sigmask(SIG_BLOCK, &closing, nullptr);
  };
  o.interrupt = [](std::thread::native_handle_type writer) {
    ::pthread_kill(writer, kInterruptSignal);
  };
  return o;
}

} // namespace

LogWriter::LogWriter(int fd, LogLimits limits)
    : fd_(fd), stream_(fd == STDERR_FILENO ? "standard error" : "standard output"),
      queue_(writerOptions(fd, limits),
             [this](std::vector<Queue::Entry>& lines, std::size_t droppedAtEnd) {
               write(lines, droppedAtEnd);
             }) {}

LogWriter::~LogWriter() {
  close(std::chrono::seconds(2));
}

void LogWriter::post(std::string text, Drop drop) {
  const std::size_t bytes = text.size();
  push(Pending{std::move(text), nullptr}, bytes, drop);
}

void LogWriter::post(Line make, Drop drop) {
  push(Pending{std::string(), std::move(make)}, kMadeLineEstimate, drop);
}

void LogWriter::push(Pending p, std::size_t bytes, Drop drop) {
  queue_.push(std::move(p), bytes,
              drop == Drop::Never ? Queue::Admit::Always : Queue::Admit::WithinLimits);
}

bool LogWriter::close(std::chrono::milliseconds bound) {
  return queue_.close(bound);
}

void LogWriter::write(std::vector<Queue::Entry>& lines, std::size_t droppedAtEnd) {
  // Everything taken goes out in one write, each line whole and in order; a line that is
  // large alone is written from its own buffer rather than copied into the batch.
  batch_.clear();
  for (Queue::Entry& e : lines) {
    Pending& p = e.item;
    if (p.make)
      p.text = p.make();
    if (e.droppedBefore)
      batch_ += droppedLinesNotice(e.droppedBefore, stream_);
    if (lines.size() == 1 && batch_.empty()) {
      writeWhole(p.text); // a failed write loses the line, as a direct write would
      return;
    }
    batch_ += p.text;
  }
  if (droppedAtEnd)
    batch_ += droppedLinesNotice(droppedAtEnd, stream_);
  if (!batch_.empty())
    writeWhole(batch_);
}

bool LogWriter::writeWhole(std::string_view text) {
  while (!text.empty()) {
    if (queue_.abandoned())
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
