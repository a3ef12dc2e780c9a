#include "support/ports.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::testing {

namespace {

/// A socket bound to 127.0.0.1:`port` (0: one the OS picks), or -1.
int bindLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// True when `port` is free on ::1 as well, or the system has no IPv6 loopback.
bool freeOnIpv6Loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return true;
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
                  (errno != EADDRINUSE && errno != EACCES);
  ::close(fd);
  return ok;
}

/// A socket bound to a free 127.0.0.1 port, and that port; {-1, 0} when none could be had.
std::pair<int, std::uint16_t> bindFreePort() {
  const int fd = bindLoopback(0);
  if (fd < 0)
    return {-1, 0};
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(a.sin_port)};
}

int listenOn(int port) {
  const int fd = bindLoopback(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

std::uint16_t unusedPort() {
  auto [fd, port] = bindFreePort();
  if (fd >= 0)
    ::close(fd);
  return port;
}

std::uint16_t restartablePort() {
  int low = 32768; // the kernel's default start of the ephemeral range
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
    range >> low;
  const int top = std::clamp(low, 2048, 65536) - 1;
  const int span = std::min(8000, top - 1024);
  // Spread by process id and call, so test programs running at once try different ports.
  static std::atomic<unsigned> calls{0};
  for (int attempt = 0; attempt < 200; ++attempt) {
    const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u + calls++ * 104729u;
    const int port = top - static_cast<int>(seed % static_cast<unsigned>(span));
    if (const int fd = bindLoopback(static_cast<std::uint16_t>(port)); fd >= 0) {
      ::close(fd);
      if (freeOnIpv6Loopback(static_cast<std::uint16_t>(port)))
        return static_cast<std::uint16_t>(port);
    }
  }
  return 0;
}

std::uint16_t refusedPort() {
  // Held until the process ends: the descriptor is never closed.
  return bindFreePort().second;
}

PortRun::PortRun(int n) {
  // Bases spread by process id, so test programs running at once try different ranges.
  for (int attempt = 0; attempt < 200 && fds_.empty(); ++attempt) {
    base_ = 21000 + static_cast<int>((::getpid() * 7907 + attempt * 104723) % 28000);
    for (int i = 0; i < n; ++i) {
      const int fd = listenOn(base_ + i);
      if (fd < 0)
        break;
      fds_.push_back(fd);
    }
    if (static_cast<int>(fds_.size()) != n)
      release();
  }
}

std::size_t PortRun::held() const {
  return static_cast<std::size_t>(
      std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; }));
}

void PortRun::release(std::size_t i) {
  if (i < fds_.size() && fds_[i] >= 0) {
    ::close(fds_[i]);
    fds_[i] = -1;
  }
}

void PortRun::release() {
  for (int fd : fds_)
    if (fd >= 0)
      ::close(fd);
  fds_.clear();
}

} // namespace tarn::testing
