#pragma once
// Faults a test arms in the stand-in relay's hub: a refused or slowed registration, a chosen
// session id, and canned answers on the long-poll endpoint. Thread-safe.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/base.h"
#include "relay/refusal.h"

namespace tarn::relay {

/// An answer given as it stands, status, body and content type (fault injection).
struct CannedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

/// Faults a test can arm; each is used once (or `count` times) and then disarmed.
struct Faults {
  std::optional<Refusal> failNextRegistration;    // every transport
  std::optional<std::string> nextSessionId;       // the next session gets this id
  std::chrono::milliseconds registrationDelay{0}; // blocks the registering endpoint's thread
  /// Long polling: the next register request gets this answer instead (no session made).
  std::optional<CannedReply> nextPollRegisterReply;
  /// Long polling: the next `pollFailCount` Next requests get `pollFail`.
  CannedReply pollFail;
  int pollFailCount = 0;
};

/// What one registration takes from the armed faults.
struct RegistrationFaults {
  std::optional<Refusal> refusal;
  std::optional<std::string> sessionId;
  std::chrono::milliseconds delay{0};
};

/// The armed faults under their own lock.
class FaultInjector {
public:
  /// Changes the armed faults; `change` runs with the lock held.
  void arm(const std::function<void(Faults&)>& change);
  /// For the registration at hand: the refusal and the id are disarmed, the delay stays.
  RegistrationFaults takeRegistration();
  /// The next long-poll Next fault, if armed.
  std::optional<CannedReply> takePollFault();
  /// The long-poll register answer, if armed.
  std::optional<CannedReply> takePollRegisterReply();

private:
  Mutex mu_;
  Faults faults_ TARN_GUARDED_BY(mu_);
};

} // namespace tarn::relay
