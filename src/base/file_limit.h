#pragma once
// The process's share of open files: the soft limit raised to the hard one at start, and how
// it is split between the forwards in flight and the inspector's connections, so that a
// burst of webhooks or a crowd of local clients never leaves a forward without a socket.

#include <cstddef>

namespace tarn {

/// Raises the soft limit on open files to the hard limit (the usual soft limit of 1024 is
/// what a full set of forwards alone would take). Returns the soft limit in force after it.
std::size_t raiseOpenFileLimit();
/// The soft limit on open files in force now.
std::size_t openFileLimit();

/// How `openFiles` descriptors are shared out. Besides the two shares, a fixed reserve is
/// kept for the relay link, the listeners, the logs and the connections pooled between
/// forwards.
struct DescriptorShares {
  std::size_t forwards = 0;             ///< forwards in flight at once, one connection each
  std::size_t inspectorConnections = 0; ///< open inspector connections, event streams included
};
inline constexpr std::size_t kMaxForwardsInFlight = 1024;
inline constexpr std::size_t kMaxInspectorConnections = 256;
/// `perForward`: the descriptors one forward holds (a blocking one also holds its handle's).
DescriptorShares shareDescriptors(std::size_t openFiles, std::size_t perForward = 1);
/// shareDescriptors(openFileLimit(), perForward).
DescriptorShares descriptorShares(std::size_t perForward = 1);

} // namespace tarn
