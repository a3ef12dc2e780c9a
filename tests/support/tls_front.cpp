/*
 * Terminates TLS on a loopback port and passes the decrypted bytes to a backend over plain TCP.
 * The acceptor thread gives each connection a thread of its own, which does the handshake,
 * connects to the backend and then copies both ways. Waits for new connections and for the client
 * are polls of at most kPollMs, after which the loops look at stop; that is how the destructor
 * gets the threads to end before it joins them.
 */
#include "support/tls_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/base.h"

namespace tarn::testing {
namespace {

// Also roughly how long an idle thread takes to notice stop.
constexpr int kPollMs = 50;
constexpr int kHandshakeTimeoutMs = 5000;

// The port in the address stays 0, so the OS picks one; getsockname then reads the choice back,
// and it is stored in host byte order.
int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("tls front: cannot listen");
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  return -1;
}

// False means a timeout or a poll error alike; the callers simply go round their loops again.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

} // namespace

// ctx, backend, port and listenFd are set before the acceptor starts and stay fixed while threads
// run, so they need no lock. Only stop, failed and conns change under way.
struct TlsFront::Impl {
  SSL_CTX* ctx = nullptr;
  std::uint16_t backend = 0;
  std::uint16_t port = 0;
  int listenFd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  Mutex mu;
  // A finished connection's thread stays here until the destructor joins it.
  std::vector<std::thread> conns TARN_GUARDED_BY(mu);
  std::thread acceptor;

  void acceptLoop() {
    while (!stop.load()) {
      if (!waitFor(listenFd, POLLIN, kPollMs))
        continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      MutexLock lk(mu);
      conns.emplace_back([this, fd] { serve(fd); });
    }
  }

  /// Drives the handshake on a non-blocking socket, bounded in time and by `stop`.
  bool handshake(SSL* ssl, int fd) {
    // Each round counts as a full kPollMs even if poll returned early, so this is at most 5000 /
    // 50 = 100 rounds and may give up before five seconds have passed.
    for (int waited = 0; waited < kHandshakeTimeoutMs && !stop.load(); waited += kPollMs) {
      const int rc = SSL_accept(ssl);
      if (rc == 1)
        return true;
      const int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ)
        waitFor(fd, POLLIN, kPollMs);
      else if (err == SSL_ERROR_WANT_WRITE)
        waitFor(fd, POLLOUT, kPollMs);
      else
        return false;
    }
    return false;
  }

  // Owns fd and closes it on every path. The backend is contacted only after a good handshake, so
  // a client that refuses the certificate never shows up there.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_accept_state(ssl);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    int back = -1;
    if (!handshake(ssl, fd)) {
      // Handshakes cut short by the time limit or by stop count too; a backend that cannot be
      // reached does not.
      failed.fetch_add(1);
    } else if ((back = connectLoopback(backend)) >= 0) {
      pipe(ssl, fd, back);
    }
    SSL_shutdown(ssl);
    // SSL_set_fd leaves the socket with the caller, so freeing ssl does not close fd.
    SSL_free(ssl);
    ::close(fd);
    if (back >= 0)
      ::close(back);
  }

  /// Copies both ways until either side closes or the front stops.
  void pipe(SSL* ssl, int fd, int back) {
    char buf[16384];
    while (!stop.load()) {
      // Bytes OpenSSL has already decrypted are invisible to poll, which could sleep while they
      // wait, so they are read first.
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
        if (::poll(p, 2, kPollMs) <= 0)
          continue;
        // A hang-up is read as well: data sent before the close still gets through, and the read
        // that returns 0 ends the connection.
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::read(back, buf, sizeof buf);
          if (n <= 0 || !writeTls(ssl, fd, buf, static_cast<int>(n)))
            return;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        const int err = SSL_get_error(ssl, n);
        // The socket was readable but held no complete record yet, so go back to polling.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
          continue;
        return;
      }
      for (int off = 0; off < n;) {
        const ssize_t w = ::write(back, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0)
          return;
        off += static_cast<int>(w);
      }
    }
  }

  bool writeTls(SSL* ssl, int fd, const char* data, int n) {
    for (int off = 0; off < n && !stop.load();) {
      // After a WANT result off has not moved, so the retry passes the same pointer and length, as
      // OpenSSL requires.
      const int w = SSL_write(ssl, data + off, n - off);
      if (w > 0) {
        off += w;
        continue;
      }
      const int err = SSL_get_error(ssl, w);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
        waitFor(fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, kPollMs);
      else
        return false;
    }
    // Also reached when stop cut the loop short; pipe() then sees stop itself.
    return true;
  }
};

TlsFront::TlsFront(const std::string& certPem, const std::string& keyPem, std::uint16_t backendPort)
    : impl_(std::make_unique<Impl>()) {
  impl_->backend = backendPort;
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  const bool ok = impl_->ctx && cert && key && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
  // The context holds its own references to the certificate and key, so ours can go whether or not
  // loading worked. The free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  if (!ok)
    throw std::runtime_error("tls front: bad certificate or key");
  // Listening starts before the constructor returns, so port() is valid and a client can connect
  // at once.
  impl_->listenFd = listenLoopback(impl_->port);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

TlsFront::~TlsFront() {
  impl_->stop.store(true);
  // The acceptor goes first: it alone adds to conns, so the list is complete once it has ended.
  // ctx is freed last, because the connection threads use it.
  impl_->acceptor.join();
  std::vector<std::thread> conns;
  {
    MutexLock lk(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& t : conns)
    t.join();
  ::close(impl_->listenFd);
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t TlsFront::port() const {
  return impl_->port;
}

std::string TlsFront::url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

int TlsFront::failedHandshakes() const {
  return impl_->failed.load();
}

} // namespace tarn::testing
