#pragma once
// Ports for "nothing answers there" cases.

#include <cstdint>

namespace tarn::testing {

/// A 127.0.0.1 port nothing listens on right now (bound once, then released), so connections
/// to it are refused; 0 when no socket could be had.
std::uint16_t unusedPort();

} // namespace tarn::testing
