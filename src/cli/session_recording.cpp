#include "cli/session_recording.h"

#include "cli/output.h"

namespace tarn::cli {

Status SessionRecording::open(const std::string& path, std::string mode, std::string target) {
  auto rec = record::Recorder::open(path);
  if (!rec)
    return rec.error();
  recorder_ = std::move(rec).value();
  owner_ = true;
  MutexLock lk(mu_);
  origin_.mode = std::move(mode);
  origin_.target = std::move(target);
  return {};
}

void SessionRecording::share(const SessionRecording& owner, std::string mode, std::string target,
                             std::string name) {
  recorder_ = owner.recorder_;
  MutexLock lk(mu_);
  origin_.mode = std::move(mode);
  origin_.target = std::move(target);
  origin_.name = std::move(name);
}

void SessionRecording::setSession(const std::string& sessionId) {
  MutexLock lk(mu_);
  origin_.sessionId = sessionId;
}

void SessionRecording::add(const IncomingRequest& req, const ForwardResult& result) {
  if (!recorder_)
    return;
  record::Origin origin;
  {
    MutexLock lk(mu_);
    origin = origin_;
  }
  recorder_->add(record::fromForward(req, result, origin));
}

void SessionRecording::close(std::chrono::milliseconds bound) {
  if (!recorder_ || !owner_)
    return;
  (void)recorder_->close(bound);
  const auto stats = recorder_->stats();
  if (stats.dropped > 0)
    writeErr("[tarn] " + std::to_string(stats.dropped) +
             (stats.dropped == 1 ? " exchange" : " exchanges") + " not recorded" +
             (stats.lastError.empty() ? ": the disk was not keeping up" : ": " + stats.lastError) +
             "\n");
}

} // namespace tarn::cli
