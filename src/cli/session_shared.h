#pragma once
// What the session's reporter and the inspector share, and the settings of the session.

#include <atomic>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/base.h"
#include "cli/log_writer.h"
#include "cli/router.h"
#include "cli/session.h"
#include "cli/session_log.h"
#include "cli/session_recording.h"
#include "forwarder/forwarder.h"
#include "inspector/inspector.h"
#include "io/io.h"
#include "session/session.h"
#include "transport/transport.h"

namespace tarn::cli {

/// The published inspector: read by every answer, set and cleared by the session runner. A
/// lock rather than std::atomic<std::shared_ptr>, whose lock bit the race checker cannot see.
class InspectorSlot {
public:
  std::shared_ptr<inspector::Server> load() const {
    MutexLock lk(mu_);
    return srv_;
  }
  /// The one it replaces is released after the lock (closing it joins threads).
  void store(std::shared_ptr<inspector::Server> srv) {
    MutexLock lk(mu_);
    srv_.swap(srv);
  }

private:
  mutable Mutex mu_;
  std::shared_ptr<inspector::Server> srv_ TARN_GUARDED_BY(mu_);
};

/// The one inspector of `tarn up`, shared by its sessions. It closes once, at the first
/// session's orderly close (after that session's closing line), and every other session's close
/// waits for it before its transport goes, as a session alone closes its own.
class SharedInspector {
public:
  explicit SharedInspector(std::shared_ptr<inspector::Server> srv) : srv_(std::move(srv)) {}
  /// Closes it within 2 seconds, or waits (a little longer) for the close under way.
  void closeOnce();

private:
  enum class Phase { Open, Closing, Closed };
  const std::shared_ptr<inspector::Server> srv_;
  Mutex mu_;
  CondVar closed_;
  Phase phase_ TARN_GUARDED_BY(mu_) = Phase::Open;
};

/// Standard output and standard error, each through its writer: a session's own, or the one
/// pair every session of `tarn up` writes through.
struct SessionWriters {
  LogWriter logs;                // the answer never waits for standard output
  LogWriter errs{STDERR_FILENO}; // nor for standard error: status lines, hints, reconnects
};

/// The callbacks hold it, so a task that outlives its transport never reaches freed state.
struct SessionShared {
  /// The log in the format the parameters ask for, coloured when standard output is a
  /// terminal that wants colour. Without `writers`, the session has a pair of its own and
  /// closes them when it ends the process; with them, their owner closes them.
  explicit SessionShared(sessionParams p, std::shared_ptr<SessionWriters> writers = nullptr);

  sessionParams params;
  Context sessionCtx = Context::withCancel(Context::background());
  InspectorSlot inspector;
  std::shared_ptr<SharedInspector> sharedInspector; ///< set by `tarn up`, closed by closed()
  const bool sharedWriters;
  const std::shared_ptr<SessionWriters> writers;
  LogWriter& logs;
  LogWriter& errs;
  LogFormat format = LogFormat::Text;
  std::unique_ptr<SessionLog> log;
  std::atomic<bool> firstRequest{true};
  std::atomic<bool> descriptorHintDue{true}; // once per session, at the first shortage
  SessionRecording recording;                // opened by openRecording before the session starts
  Router router; // the parameters' target, forwarding options and routes
  /// What the session runs on, and where its requests and the inspector's replays are
  /// forwarded; set by the command (shared by every session of `tarn up`), which stops them
  /// once the sessions and the inspector are closed. Null: the session makes its own.
  io::ExecutorPtr executor;
  std::shared_ptr<forwarder::Forwarder> forwarder;
};

/// The I/O executor and the forwarder on it that sessions share; null when the process has no
/// descriptor left for them (each session then makes its own, and replays are unavailable).
struct SharedIo {
  SharedIo();
  /// The forwards in flight get their grace, then the executor stops.
  void stop();
  io::ExecutorPtr executor;
  std::shared_ptr<forwarder::Forwarder> forwarder;
};

/// Opens the recording the parameters ask for; false (the error printed) when the file
/// cannot be opened, before anything is connected.
bool openRecording(SessionShared& sh);

/// What the session runs with, from the shared state: the parameters' settings, and the
/// recording's hook when the session is recorded, the routes' when it has routes.
session::Settings sessionSettings(const std::shared_ptr<SessionShared>& sh);

/// The session's output as the command prints it: the log in its format, the inspector, the
/// status lines and the reconnect lines.
class SessionReporter final : public session::Reporter {
public:
  explicit SessionReporter(std::shared_ptr<SessionShared> sh) : sh_(std::move(sh)) {}

  void answered(const session::ExchangePtr& ex) override;
  void status(const std::string& line) override;
  void connected(const transport::SessionInfo& info, const transport::SessionInfo* before) override;
  void lost(const std::string& reason, bool reconnecting) override;
  void reconnecting(std::chrono::milliseconds delay, int attempt) override;
  void attemptFailed(const std::string& error, int attempt) override;
  void nameNotKept(const std::string& name, const std::string& why) override;
  void failed(const std::string& error) override;
  void closed() override;

private:
  std::shared_ptr<SessionShared> sh_;
  // On the thread running the session only.
  std::string lastFailure_; ///< the failed attempt the next attempt's line reports
  int failedAttempt_ = 0;   ///< its number
};

/// What the session runs with, from the command's parameters.
session::Settings sessionSettings(const sessionParams& p);

/// The inspector the parameters ask for (null for none), serving before it returns so the
/// banner can name its port, and published in `sh->inspector`.
std::shared_ptr<inspector::Server> startInspector(const std::shared_ptr<SessionShared>& sh,
                                                  const transport::SessionInfo& info);

/// An inspector replay of this session's: checked and signed as a live request is
/// (prepareReplay), routed by its routes, forwarded on `sh->forwarder` without waiting and
/// logged as a replay; `done` gets the request as asked for (its path before any rewrite).
void replayInSession(const std::shared_ptr<SessionShared>& sh, IncomingRequest req, bool fresh,
                     inspector::ReplayDone done);

/// Closes the published inspector, if any, within 2 seconds, and empties the slot: the
/// server's replay callback holds `sh`, so the slot would keep both alive.
void closeInspector(SessionShared& sh);

} // namespace tarn::cli
