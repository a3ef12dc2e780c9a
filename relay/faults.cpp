/*
 * Hands out armed faults by swapping them for empty values or counting them down under one mutex,
 * so two concurrent takers cannot both get a one-shot fault.
 */
#include "relay/faults.h"

#include <utility>

namespace tarn::relay {

void FaultInjector::arm(const std::function<void(Faults&)>& change) {
  MutexLock lock(mu_);
  change(faults_);
}

RegistrationFaults FaultInjector::takeRegistration() {
  MutexLock lock(mu_);
  return RegistrationFaults{
      .refusal = std::exchange(faults_.failNextRegistration, std::nullopt),
      .sessionId = std::exchange(faults_.nextSessionId, std::nullopt),
      .delay = faults_.registrationDelay,
  };
}

std::optional<CannedReply> FaultInjector::takePollFault() {
  MutexLock lock(mu_);
  if (faults_.pollFailCount <= 0)
    return std::nullopt;
  // The canned reply stays stored and is copied: a count of 2 yields two replies, then nullopt.
  --faults_.pollFailCount;
  return faults_.pollFail;
}

std::optional<CannedReply> FaultInjector::takePollRegisterReply() {
  MutexLock lock(mu_);
  return std::exchange(faults_.nextPollRegisterReply, std::nullopt);
}

} // namespace tarn::relay
