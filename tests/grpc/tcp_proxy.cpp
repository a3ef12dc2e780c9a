/*
 * Relays TCP between loopback clients and an upstream port while decoding the HTTP/2 headers
 * clients send. The accept thread pairs each client with a new upstream connection and starts a
 * pump thread for the pair. The pump copies bytes both ways and passes the client's bytes to its
 * own sniffer, whose decoded blocks join one shared list. A mutex guards that list, the sockets
 * and the threads, while atomic flags carry stop and freeze. Sockets are only shut down while
 * pumps run, and the destructor closes them after joining.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

namespace tarn::testing {

namespace {

/// Decodes the header blocks of one client-to-server HTTP/2 byte stream.
class H2Sniffer {
public:
  H2Sniffer() {
    nghttp2_hd_inflate_new(&inflater_);
    // Allows a dynamic table of up to 65536 bytes, above HPACK's default of 4096, because the
    // server's SETTINGS are not read here.
    nghttp2_hd_inflate_change_table_size(inflater_, 1 << 16);
  }
  ~H2Sniffer() { nghttp2_hd_inflate_del(inflater_); }
  H2Sniffer(const H2Sniffer&) = delete;
  H2Sniffer& operator=(const H2Sniffer&) = delete;

  void feed(const char* data, std::size_t n, std::vector<TcpProxy::HeaderBlock>& out) {
    if (broken_)
      return;
    buf_.append(data, n);
    std::size_t pos = 0;
    // The 24-byte client preface comes before the first frame and may arrive in pieces, so nothing
    // is parsed until it is complete.
    if (!preface_) {
      if (buf_.size() < 24)
        return;
      pos = 24;
      preface_ = true;
    }
    while (buf_.size() - pos >= 9) {
      auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos);
      // The length is 24-bit big-endian and excludes the 9-byte frame header: bytes 0, 1, 4 give
      // 260, so the frame needs 269 bytes in the buffer.
      std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      unsigned type = h[3], flags = h[4];
      if (buf_.size() - pos < 9 + len)
        break;
      std::string_view payload(buf_.data() + pos + 9, len);
      pos += 9 + len;
      if (type == NGHTTP2_HEADERS) {
        if ((flags & NGHTTP2_FLAG_PADDED) != 0 && !payload.empty()) {
          std::size_t pad = static_cast<unsigned char>(payload[0]);
          // Drops the pad length byte and the trailing padding: 10 bytes starting with 3 leave 6.
          // The clamp keeps an oversized pad from underflowing the size.
          payload = payload.substr(1, payload.size() - 1 - std::min(pad, payload.size() - 1));
        }
        if ((flags & NGHTTP2_FLAG_PRIORITY) != 0)
          payload = payload.substr(std::min<std::size_t>(5, payload.size()));
        block_.assign(payload);
      } else if (type == NGHTTP2_CONTINUATION) {
        block_.append(payload);
      } else {
        continue;
      }
      if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0)
        out.push_back(inflate());
    }
    // Keeps an incomplete frame for the next call.
    buf_.erase(0, pos);
  }

private:
  TcpProxy::HeaderBlock inflate() {
    TcpProxy::HeaderBlock fields;
    auto* in = reinterpret_cast<const std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (rv < 0) {
        // HPACK decoding depends on earlier blocks, so after one failure later feeds are ignored.
        broken_ = true;
        break;
      }
      in += rv;
      left -= static_cast<std::size_t>(rv);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0)
        fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      // Input can be used up while fields are still being emitted, so only a pass that emits
      // nothing ends the loop here.
      if (left == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0)
        break;
    }
    return fields;
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string buf_;
  std::string block_;
  bool preface_ = false;
  bool broken_ = false;
};

} // namespace

TcpProxy::TcpProxy(int upstreamPort) : upstream_(upstreamPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("proxy: cannot listen");
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the acceptor is joined, no new socket or pump can appear after the cut below.
  acceptor_.join();
  ::close(listenFd_);
  cut();
  std::vector<std::thread> pumps;
  {
    // The threads are moved out so the joins run without the lock, which a pump needs to store its
    // headers.
    MutexLock lk(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps)
    t.join();
  MutexLock lk(mu_);
  for (int fd : fds_)
    ::close(fd);
}

void TcpProxy::cut() {
  MutexLock lk(mu_);
  for (int fd : fds_)
    ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(upstream_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(up);
      ::close(client);
      continue;
    }
    // Both sockets are added under one lock, so cut() sees the whole pair or none of it.
    MutexLock lk(mu_);
    fds_.push_back(client);
    fds_.push_back(up);
    pumps_.emplace_back([this, client, up] { pump(client, up); });
  }
}

std::vector<TcpProxy::HeaderBlock> TcpProxy::requestHeaders() {
  MutexLock lk(mu_);
  return headers_;
}

void TcpProxy::pump(int a, int b) {
  char buf[16384];
  H2Sniffer sniffer; // a is the client's side
  for (;;) {
    // Stopping overrides a freeze; otherwise the destructor would wait forever for this thread.
    if (frozen_ && !stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0)
      return;
    if (stop_ && p[0].revents == 0 && p[1].revents == 0)
      return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0)
        continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // End of stream or an error on either side ends both directions.
      if (n <= 0) {
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
        return;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        off += w;
      }
      // The same thread relays the answer later, so a client holding a response can already find
      // its request in requestHeaders().
      if (from == a) {
        std::vector<HeaderBlock> blocks;
        sniffer.feed(buf, static_cast<std::size_t>(n), blocks);
        MutexLock lk(mu_);
        for (auto& block : blocks)
          headers_.push_back(std::move(block));
      }
    }
  }
}

} // namespace tarn::testing
