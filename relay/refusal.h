#pragma once
// A refused registration, as the hub reports it and as a test can inject it.

#include <string>

namespace tarn::relay {

/// The text goes to the client; the status is what an HTTP endpoint answers with.
struct Refusal {
  int httpStatus = 400;
  std::string message;
};

} // namespace tarn::relay
