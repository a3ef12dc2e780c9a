#pragma once
// A TCP relay on 127.0.0.1 in front of a test server, so a test can drop live connections
// the way a network failure would. It also decodes the HTTP/2 request headers that clients
// send through it: grpc++ hides some of them from its handlers (it reduces content-type to
// "application/grpc"), so this is the server's view of the exact header fields.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace tarn::testing {

class TcpProxy {
public:
  /// Listens on 127.0.0.1 (a port the system picks) and forwards to 127.0.0.1:upstreamPort.
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  int port() const { return port_; }
  /// Drops every connection made so far; new ones are still accepted.
  void cut();
  /// While frozen, nothing is passed on in either direction and every connection stays
  /// open: a link gone silent.
  void freeze(bool on) { frozen_ = on; }

  using HeaderBlock = std::vector<std::pair<std::string, std::string>>;
  /// Every header block clients sent so far (requests and trailers), in arrival order.
  std::vector<HeaderBlock> requestHeaders();

private:
  void acceptLoop();
  void pump(int a, int b);

  int upstream_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::thread acceptor_;
  Mutex mu_;
  std::vector<int> fds_ TARN_GUARDED_BY(mu_); // live sockets of both sides
  std::vector<std::thread> pumps_ TARN_GUARDED_BY(mu_);
  std::vector<HeaderBlock> headers_ TARN_GUARDED_BY(mu_);
};

} // namespace tarn::testing
