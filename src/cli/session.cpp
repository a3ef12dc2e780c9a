#include "cli/session.h"

#include <memory>

#include "base/base.h"
#include "cli/session_shared.h"
#include "cli/signal_watch.h"
#include "session/session.h"

namespace tarn::cli {

int runSession(sessionParams params) {
  auto sh = std::make_shared<SessionShared>(std::move(params));
  if (!openRecording(*sh))
    return 1;
  SignalWatch watch(sh->sessionCtx);
  // The session's forwards and the inspector's replays go through one forwarder.
  SharedIo sharedIo;
  sh->executor = sharedIo.executor;
  sh->forwarder = sharedIo.forwarder;
  SessionReporter reporter(sh);
  int status = 0;
  {
    session::Session s(sessionSettings(sh), sh->sessionCtx, reporter);
    status = s.run();
  } // the forwards in flight get their grace; no callback runs after this
  sh->recording.close(std::chrono::seconds(2));
  // The server goes (and joins its threads) when the last reference is dropped.
  closeInspector(*sh);
  sharedIo.stop(); // a replay still in flight gets its grace
  if (status == 0) {
    sh->logs.close(std::chrono::seconds(2));
    sh->errs.close(std::chrono::seconds(1));
    watch.release();
  }
  return status;
}

} // namespace tarn::cli
