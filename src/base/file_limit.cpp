#include "base/file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace tarn {
namespace {

// The relay link, listeners, epoll and event descriptors, log pipes, pooled idle connections.
constexpr std::size_t kReserved = 64;

std::size_t asCount(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

} // namespace

std::size_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // An unlimited hard limit is refused above the kernel's own ceiling: keep what there is.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      lim = raised;
  }
  return asCount(lim.rlim_cur);
}

std::size_t openFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return 1024;
  return asCount(lim.rlim_cur);
}

DescriptorShares shareDescriptors(std::size_t openFiles, std::size_t perForward) {
  DescriptorShares s;
  // A quarter at most for local clients of the inspector, a few hundred at most.
  s.inspectorConnections = std::clamp<std::size_t>(openFiles / 4, 1, kMaxInspectorConnections);
  const std::size_t kept = kReserved + s.inspectorConnections;
  const std::size_t left = openFiles > kept ? openFiles - kept : 0;
  s.forwards =
      std::clamp<std::size_t>(left / std::max<std::size_t>(1, perForward), 1, kMaxForwardsInFlight);
  return s;
}

DescriptorShares descriptorShares(std::size_t perForward) {
  return shareDescriptors(openFileLimit(), perForward);
}

} // namespace tarn
