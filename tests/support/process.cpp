/*
 * Forks a child with pipes on its three standard streams and lets one background thread move the
 * bytes. The public methods work on buffers and flags under mu_, write a byte to the wake pipe
 * when ioLoop should look again, and wait on cv_ for news from that thread. wait() reaps the child
 * first, then gives the outputs time to close, stops and joins the thread, and keeps the result
 * for later calls. The destructor kills a child not yet reaped, and closes the descriptors only
 * after the thread has ended.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace tarn::testing {
namespace {

// Resetting to -1 makes a second call harmless and tells ioLoop that the stream is gone. Closing
// the same number twice could hit a descriptor another thread has just been given.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// O_CLOEXEC keeps these ends out of programs that other threads start meanwhile. The copies dup2
// makes in our own child do not carry the flag, so they survive exec.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Applies the inherited variables, then unsetEnv, then setEnv, so a name in both lists ends up
// set. The map keeps one entry per name: an inherited A=1 with A set to 2 gives just A=2.
std::vector<std::string> buildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (!o.clearEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      // Splits at the first equals sign, so A=b=c is the name A with the value b=c.
      auto eq = kv.find('=');
      if (eq == std::string_view::npos)
        continue;
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& name : o.unsetEnv)
    env.erase(name);
  for (const auto& [k, v] : o.setEnv)
    env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

ProcessResult statusToResult(int status) {
  ProcessResult r;
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.termSignal = WTERMSIG(status);
  }
  return r;
}

} // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_s;
  argv_s.push_back(path);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers aim into the strings of argv_s, which must not grow or change from here until
  // execve. The same holds for envp and env_s.
  for (auto& a : argv_s)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = buildEnv(options);
  std::vector<char*> envp;
  for (auto& e : env_s)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  int in[2], out[2], err[2], wake[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  makePipe(wake);

  pid_t pid = ::fork();
  if (pid < 0)
    throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The test's own sockets (listeners included) must not live on in the child.
    ::close_range(3, ~0U, 0);
    // The test runner may ignore SIGPIPE; the child starts with default dispositions.
    ::signal(SIGPIPE, SIG_DFL);
    // Happens before execve, so a relative path to the program is looked up from the new
    // directory.
    if (cwd && ::chdir(cwd) != 0) {
      const char msg[] = "process: chdir failed\n";
      (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    const char msg[] = "process: exec failed: ";
    (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
    const char* why = ::strerror(errno);
    (void)!::write(STDERR_FILENO, why, ::strlen(why));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
  }

  // The child's ends must be closed on this side: an open out[1] or err[1] here would keep end of
  // file from ever arriving, and an open in[0] would keep a write to a dead child from failing
  // with EPIPE.
  pid_ = pid;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  wakeRd_ = wake[0];
  wakeWr_ = wake[1];
  // drain() reads until EAGAIN, and a full wake pipe must not block a caller, so none of our ends
  // may block. The child's own ends stay blocking.
  for (int fd : {stdinFd_, stdoutFd_, stderrFd_, wakeRd_, wakeWr_})
    setNonBlocking(fd);

  // No lock is needed yet, because the thread that shares these fields starts on the last line.
  stdinPending_ = options.stdinData;
  stdinCloseRequested_ = !options.keepStdinOpen;
  io_ = std::thread([this] { ioLoop(); });
}

Process::~Process() {
  {
    MutexLock lk(mu_);
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
    }
    stopIo_ = true;
  }
  (void)!::write(wakeWr_, "x", 1);
  if (io_.joinable())
    io_.join();
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  closeFd(wakeRd_);
  closeFd(wakeWr_);
}

// Each round copies the shared state under mu_, then polls and does its reads and writes without
// the lock, so callers do not wait on a pipe. The loop ends on stopIo_, on a poll error, or when
// all three streams are closed.
void Process::ioLoop() {
  // A write to a child that closed its input must fail with EPIPE, not kill the test.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  char buf[65536];
  for (;;) {
    std::string pending;
    bool closeStdin = false;
    {
      MutexLock lk(mu_);
      if (stopIo_)
        return;
      // Writing from a copy is sound because other threads only append: the bytes written are
      // still at the front of stdinPending_ when they are erased.
      pending = stdinPending_;
      closeStdin = stdinCloseRequested_ && pending.empty();
      // With both outputs closed, input is given up even if bytes are queued or it was to stay
      // open; otherwise the loop would have no end of its own.
      if (outClosed_ && errClosed_)
        closeStdin = true;
    }
    if (closeStdin)
      closeFd(stdinFd_);

    pollfd fds[4];
    int n = 0;
    fds[n++] = {wakeRd_, POLLIN, 0};
    int out_i = -1, err_i = -1, in_i = -1;
    if (stdoutFd_ >= 0) {
      out_i = n;
      fds[n++] = {stdoutFd_, POLLIN, 0};
    }
    if (stderrFd_ >= 0) {
      err_i = n;
      fds[n++] = {stderrFd_, POLLIN, 0};
    }
    // Polled only when there is something to write, since an idle pipe is writable and would make
    // poll return at once, round after round.
    if (stdinFd_ >= 0 && !pending.empty()) {
      in_i = n;
      fds[n++] = {stdinFd_, POLLOUT, 0};
    }
    if (out_i < 0 && err_i < 0 && stdinFd_ < 0)
      return;
    // The timeout only bounds how long a missed wake-up could delay us.
    int r = ::poll(fds, static_cast<nfds_t>(n), 200);
    if (r < 0 && errno != EINTR)
      return;
    if (r <= 0)
      continue;
    if (fds[0].revents) {
      // Empties the pipe, so any number of wake-ups costs one round and the next poll can sleep.
      while (::read(wakeRd_, buf, sizeof buf) > 0) {
      }
    }
    auto drain = [&](int idx, int& fd, bool isErr) {
      if (idx < 0 || !fds[idx].revents)
        return;
      for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          MutexLock lk(mu_);
          (isErr ? err_ : out_).append(buf, static_cast<size_t>(got));
          cv_.notifyAll();
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
          return;
        // End of file and real errors both end the stream. The flag is set after the last append,
        // so whoever sees it also sees the complete output.
        closeFd(fd);
        MutexLock lk(mu_);
        (isErr ? errClosed_ : outClosed_) = true;
        cv_.notifyAll();
        return;
      }
    };
    drain(out_i, stdoutFd_, false);
    drain(err_i, stderrFd_, true);
    if (in_i >= 0 && fds[in_i].revents) {
      // The pipe may take only part: of 100000 queued bytes, 65536 accepted leaves 34464 for the
      // next round.
      ssize_t put = ::write(stdinFd_, pending.data(), pending.size());
      MutexLock lk(mu_);
      if (put > 0) {
        stdinPending_.erase(0, static_cast<size_t>(put));
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        stdinPending_.clear(); // the child stopped reading; what it never read is dropped
        stdinCloseRequested_ = true;
      }
    }
  }
}

void Process::writeStdin(std::string_view data) {
  {
    MutexLock lk(mu_);
    stdinPending_.append(data);
  }
  (void)!::write(wakeWr_, "x", 1);
}

void Process::closeStdin() {
  {
    MutexLock lk(mu_);
    stdinCloseRequested_ = true;
  }
  (void)!::write(wakeWr_, "x", 1);
}

bool Process::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                            bool fromStderr) {
  MutexLock lk(mu_);
  auto seen = [&]() TARN_REQUIRES(mu_) {
    return (fromStderr ? err_ : out_).find(needle) != std::string::npos;
  };
  // A closed stream also ends the wait, so a child that dies early does not cost the full timeout.
  // The final seen() decides, and it searches the whole buffer, so text split over two reads is
  // found.
  cv_.waitFor(lk, timeout,
              [&]() TARN_REQUIRES(mu_) { return seen() || (fromStderr ? errClosed_ : outClosed_); });
  return seen();
}

std::string Process::out() const {
  MutexLock lk(mu_);
  return out_;
}

std::string Process::err() const {
  MutexLock lk(mu_);
  return err_;
}

void Process::signal(int sig) {
  // Holding mu_ over both the check and the kill keeps wait() from reaping the child in between.
  MutexLock lk(mu_);
  if (!reaped_)
    ::kill(pid_, sig);
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  {
    MutexLock lk(mu_);
    if (result_)
      return *result_;
  }

  int status = 0;
  bool timedOut = false;
  for (;;) {
    {
      MutexLock lk(mu_);
      // Polled rather than blocking, so mu_ is free between tries for the I/O thread and other
      // callers. It comes before the deadline check, so a child that has already ended is not
      // reported as timed out, even with a timeout of 0.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        break;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        timedOut = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ProcessResult res = statusToResult(status);
  res.timedOut = timedOut;
  {
    // The outputs close when the child ends, unless something it started still holds them:
    // give them a short grace, then take what has arrived.
    MutexLock lk(mu_);
    // Takes the later of the two: a child that ends 1 s into a 10 s timeout leaves up to 9 s for
    // its outputs, one killed at the deadline 500 ms.
    auto grace = std::max(deadline, Clock::now() + std::chrono::milliseconds(500));
    cv_.waitUntil(lk, grace, [&]() TARN_REQUIRES(mu_) { return outClosed_ && errClosed_; });
    stopIo_ = true;
  }
  (void)!::write(wakeWr_, "x", 1);
  if (io_.joinable())
    io_.join();

  // The thread has been joined, so nothing appends to out_ or err_ any more.
  MutexLock lk(mu_);
  res.out = out_;
  res.err = err_;
  result_ = res;
  return res;
}

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(path, args, options);
  return p.wait(timeout);
}

} // namespace tarn::testing
