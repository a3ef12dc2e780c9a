#pragma once
// A session's recording (--record FILE): every exchange appended as it completes, off the
// request path, with the session it belongs to.

#include <chrono>
#include <memory>
#include <string>

#include "base/base.h"
#include "exchange/exchange.h"
#include "record/record.h"

namespace tarn::cli {

class SessionRecording {
public:
  /// Opens `path` for appending; nothing is recorded until it succeeds. The error names the
  /// file.
  Status open(const std::string& path, std::string mode, std::string target);
  /// Writes through `owner`'s file (opened), as session `name`: the sessions of one process
  /// share one file and one writer. Only the owner's close() ends it.
  void share(const SessionRecording& owner, std::string mode, std::string target, std::string name);
  bool active() const { return recorder_ != nullptr; }

  /// The relay's id of the session now open (it changes when a session reconnects).
  void setSession(const std::string& sessionId);
  /// Queues the exchange; never waits for the disk. Safe from any thread.
  void add(const IncomingRequest& req, const ForwardResult& result);
  /// Writes what is queued within `bound`; says on standard error what was not recorded.
  void close(std::chrono::milliseconds bound);

private:
  std::shared_ptr<record::Recorder> recorder_; // set before the first request, then only read
  bool owner_ = false;
  mutable Mutex mu_;
  record::Origin origin_ TARN_GUARDED_BY(mu_);
};

} // namespace tarn::cli
