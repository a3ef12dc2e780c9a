// Shared wording of the link-liveness checks.

#include <string>

#include "transport/detail.h"

namespace tarn::transport::detail {

std::string durationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

} // namespace tarn::transport::detail
