#pragma once
// Ports for "nothing answers there" and "that port is taken" cases.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::testing {

/// A 127.0.0.1 port nothing listens on right now (bound once, then released), for a server
/// the test starts on it at once; 0 when no socket could be had. It is in the ephemeral range,
/// so any connection or port-0 bind may take it meanwhile: a child process that is to listen
/// on a port of the test's choosing takes restartablePort().
std::uint16_t unusedPort();

/// A 127.0.0.1 port nothing listens on right now, below the kernel's ephemeral range: no
/// port-0 bind or outgoing connection (of a parallel test, say) is handed it, so a server can
/// stop and start again on it, or be started by a child process a moment later. Free on ::1
/// too, for a server (the inspector) that listens on both and moves on when either is taken.
/// 0 when none could be found.
std::uint16_t restartablePort();

/// A 127.0.0.1 port that refuses connections for as long as this process runs: bound, never
/// listened on, and so never handed to another server (one in a parallel test, say). 0 when
/// no socket could be had.
std::uint16_t refusedPort();

/// `n` consecutive 127.0.0.1 ports, each listened on by this process (so taken, though nothing
/// answers) until released. held() is 0 when no such run could be found.
class PortRun {
public:
  explicit PortRun(int n);
  ~PortRun() { release(); }
  PortRun(const PortRun&) = delete;
  PortRun& operator=(const PortRun&) = delete;

  /// The first port of the run.
  int base() const { return base_; }
  /// How many of the run's ports are still taken.
  std::size_t held() const;
  /// Frees port base() + i.
  void release(std::size_t i);
  /// Frees every port of the run.
  void release();

private:
  int base_ = 0;
  std::vector<int> fds_; // -1 once released
};

} // namespace tarn::testing
