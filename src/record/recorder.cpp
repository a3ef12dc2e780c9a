// The appending writer: one thread of its own takes exchanges from a bounded queue, encodes
// each and writes its line with one write(2), so the forward path never waits for a disk and
// a process killed at any moment leaves every line before the one in flight whole.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record/record.h"

namespace tarn::record {

namespace {

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::size_t bodyBytes(const Exchange& ex) {
  return ex.requestBody.size() + ex.responseBody.size();
}

} // namespace

Result<std::unique_ptr<Recorder>> Recorder::open(const std::string& path, RecorderLimits limits) {
  // Read as well as write: the last byte tells whether a killed session left a half line.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0)
    return Error{errnoText(path)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{path + ": not a regular file"};
  }
  // Bodies and headers of real webhooks: for the owner's eyes only, whatever mode it had.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    const Error err{errnoText(path)};
    ::close(fd);
    return err;
  }
  // A session killed before left a half line: the next one starts on a line of its own.
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' && !writeAll(fd, "\n")) {
      const Error err{errnoText(path)};
      ::close(fd);
      return err;
    }
  }
  return std::unique_ptr<Recorder>(new Recorder(fd, limits));
}

namespace {

DrainOptions recorderOptions(RecorderLimits limits) {
  DrainOptions o;
  o.threadName = "tarn-record";
  o.limits = {limits.maxQueued, limits.maxQueuedBytes};
  o.onStart = [] {
    // The close signals belong to the session's signal watch, which may start after this.
    sigset_t closing;
    sigemptyset(&closing);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      sigaddset(&closing, sig);
    ::pthread_sigmask(SIG_BLOCK, &closing, nullptr);
  };
  return o;
}

} // namespace

Recorder::Recorder(int fd, RecorderLimits limits)
    : fd_(fd), queue_(recorderOptions(limits),
                      [this](std::vector<Queue::Entry>& batch, std::size_t) { write(batch); }) {}

Recorder::~Recorder() {
  queue_.close(std::chrono::seconds(2));
  ::close(fd_);
}

void Recorder::add(Exchange ex) {
  const std::size_t bytes = bodyBytes(ex);
  if (queue_.push(std::move(ex), bytes) == Queue::Pushed::Closed) {
    MutexLock lk(mu_);
    ++stats_.dropped;
  }
}

bool Recorder::close(std::chrono::milliseconds bound) {
  const bool whole = queue_.close(bound);
  MutexLock lk(mu_);
  return whole && stats_.lastError.empty();
}

Recorder::Stats Recorder::stats() const {
  const DrainStats queued = queue_.stats();
  MutexLock lk(mu_);
  Stats s = stats_;
  s.dropped += queued.dropped + queued.discarded;
  return s;
}

void Recorder::write(std::vector<Queue::Entry>& batch) {
  for (const Queue::Entry& e : batch) {
    const std::string line = encodeLine(e.item);
    const bool ok = writeAll(fd_, line);
    const std::string failure = ok ? std::string() : errnoText("write");
    MutexLock lk(mu_);
    if (ok) {
      ++stats_.written;
    } else {
      ++stats_.dropped;
      stats_.lastError = failure;
    }
  }
}

} // namespace tarn::record
