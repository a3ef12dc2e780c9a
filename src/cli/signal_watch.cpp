#include "cli/signal_watch.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace tarn::cli {
namespace {

// Self-pipe: the handler may only do async-signal-safe work, so it writes one byte and the
// watch thread does the rest.
int g_pipe[2] = {-1, -1};

sigset_t signalSet(const std::vector<int>& sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : sigs)
    sigaddset(&set, sig);
  return set;
}

extern "C" void onSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

} // namespace

SignalWatch::SignalWatch(Context ctx) : ctx_(std::move(ctx)) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0)
    g_pipe[0] = g_pipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // A closed terminal window (SIGHUP) must close the session as orderly as Ctrl+C does, or
  // a long-poll relay keeps the session open; unless it is ignored (nohup), which stays so.
  for (int sig : kCloseSignals) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (sig == SIGHUP && old.sa_handler == SIG_IGN)
      continue;
    ::sigaction(sig, &sa, nullptr);
    installed_.push_back(sig);
  }
  int rfd = g_pipe[0];
  thread_ = std::thread([this, rfd] {
    nameThisThread("tarn-signal");
    char b;
    for (;;) {
      // Waits in poll before reading: a runtime that holds signal handlers back until a call
      // it knows to block (ThreadSanitizer) counts poll as one, a plain read not.
      pollfd p{rfd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR)
        continue;
      ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0 || b == 0) // 0: released
        return;
      ctx_.cancel();
    }
  });
  // From here on the signals go to the watch thread alone: this thread and those it starts
  // later block them. A handler that would otherwise run on a thread waiting in a plain
  // futex (a condition, a future) is then never held back by that wait.
  const sigset_t set = signalSet(installed_);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::~SignalWatch() {
  release();
}

void SignalWatch::release() {
  if (released_)
    return;
  released_ = true;
  // The watch thread, the one thread that takes the signals, goes first: a signal meanwhile
  // still finds the handler. The signals stay blocked on this thread after the default
  // handling is back, so a second Ctrl+C as the process ends after an orderly close stays
  // pending instead of turning its status 0 into death by signal.
  char stop = 0;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &stop, 1);
  if (thread_.joinable())
    thread_.join();
  for (int sig : installed_)
    ::signal(sig, SIG_DFL);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

} // namespace tarn::cli
