#include <algorithm>
#include <cmath>

#include "session/session.h"

namespace tarn::session {

using std::chrono::milliseconds;

Backoff::Backoff(Settings s, std::uint64_t seed) : s_(s), nominal_(s.initial), rng_(seed) {}

milliseconds Backoff::next() {
  std::uniform_real_distribution<double> spread(1.0 - s_.jitter, 1.0 + s_.jitter);
  const auto delay = milliseconds(static_cast<milliseconds::rep>(
      std::llround(static_cast<double>(nominal_.count()) * spread(rng_))));
  nominal_ = std::min(nominal_ * 2, s_.ceiling);
  return delay;
}

} // namespace tarn::session
