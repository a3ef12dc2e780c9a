#pragma once
// Runs a program as a child process for integration tests: arguments, environment and
// standard input in; standard output, standard error and the exit status out, separately.
// Every wait is bounded; a child still running when its Process is destroyed is killed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "base/base.h"

namespace tarn::testing {

struct ProcessOptions {
  /// Variables to set (or replace) in the child's environment.
  std::map<std::string, std::string> setEnv;
  /// Variables to remove from the child's environment.
  std::vector<std::string> unsetEnv;
  /// Start from an empty environment instead of this process's one.
  bool clearEnv = false;
  /// Working directory of the child; empty keeps ours.
  std::string cwd;
  /// Written to the child's standard input; it is then closed unless keepStdinOpen.
  std::string stdinData;
  bool keepStdinOpen = false;
};

struct ProcessResult {
  int exitStatus = -1;   ///< the status passed to exit(), or -1 when killed by a signal
  int termSignal = 0;    ///< the signal that ended the child, or 0
  bool timedOut = false; ///< wait() ran out of time and killed the child
  std::string out;        ///< everything the child wrote to standard output
  std::string err;        ///< everything the child wrote to standard error
};

class Process {
public:
  /// Starts path (an executable's path; PATH is not searched) with args (without argv[0],
  /// which is path). Aborts the test program when the child cannot be started at all; a
  /// failed exec shows as exit status 127 with the reason on the child's standard error.
  Process(const std::string& path, const std::vector<std::string>& args,
          const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// Queues bytes for the child's standard input (written by the I/O thread).
  void writeStdin(std::string_view data);
  /// Closes the child's standard input once the queued bytes are written.
  void closeStdin();

  /// Waits until standard output (or standard error with fromStderr) contains needle.
  /// Returns false when the timeout passes or the child closed that stream first.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     bool fromStderr = false);

  /// Copies of what the child has written so far.
  std::string out() const;
  std::string err() const;

  /// Sends sig to the child (ignored once the child has been reaped).
  void signal(int sig);

  /// Waits for the child to end and both its outputs to close. On timeout the child is killed
  /// with SIGKILL and the result says timedOut. Later calls return the same result.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  void ioLoop();

  pid_t pid_ = -1;
  int stdinFd_ = -1;               // owned by the I/O thread once started
  int stdoutFd_ = -1;              // owned by the I/O thread
  int stderrFd_ = -1;              // owned by the I/O thread
  int wakeRd_ = -1, wakeWr_ = -1; // self-pipe that wakes the I/O thread

  mutable Mutex mu_;
  CondVar cv_;
  std::string out_ TARN_GUARDED_BY(mu_);
  std::string err_ TARN_GUARDED_BY(mu_);
  bool outClosed_ TARN_GUARDED_BY(mu_) = false;
  bool errClosed_ TARN_GUARDED_BY(mu_) = false;
  std::string stdinPending_ TARN_GUARDED_BY(mu_);
  bool stdinCloseRequested_ TARN_GUARDED_BY(mu_) = false;
  bool stopIo_ TARN_GUARDED_BY(mu_) = false;
  bool reaped_ TARN_GUARDED_BY(mu_) = false;
  std::optional<ProcessResult> result_ TARN_GUARDED_BY(mu_);

  std::thread io_;
};

/// Runs a program to its end (bounded by timeout) and returns what it did.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace tarn::testing
