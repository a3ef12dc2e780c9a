// Dialling: TCP connect and the TLS handshake, non-blocking, bounded by a deadline and a
// wake descriptor that signals cancellation.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "grpc/detail.h"

namespace tarn::grpc::detail {

// Turns a resolved target into a connected Socket whose reads and writes report an IoOutcome
// instead of blocking. dial resolves the host and tries each address through connectOne, then
// either wraps the descriptor in a TcpSocket or passes it to handshake, which builds a TlsSocket
// on a context from makeTlsContext. Every wait for the network after name resolution goes through
// waitFd, so one deadline and one wake descriptor bound both connecting and handshaking. The
// descriptor belongs to connectOne until it succeeds, and to the Socket once one exists, whose
// destructor closes it.
Socket::~Socket() {
  if (fd_ >= 0)
    ::close(fd_);
}

namespace {

// Lowers only the first letter so the text reads on after a prefix: "Connection refused" becomes
// "connection refused". The cast to unsigned char matters because tolower is undefined for
// negative values.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty())
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Empties the thread's OpenSSL error queue, oldest entry first, so the last entry that has a
// reason text wins and nothing is left behind for a later call.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  std::string s;
  while (e != 0) {
    if (const char* r = ERR_reason_error_string(e))
      s = r; // keep the innermost reason
    e = ERR_get_error();
  }
  return s.empty() ? "unknown error" : s;
}

class TcpSocket final : public Socket {
public:
  explicit TcpSocket(int fd) : Socket(fd) {}
  // EINTR retries at once, so callers never see it. Zero bytes from recv means the peer closed its
  // side, which is kept apart from having nothing to read yet.
  IoOutcome read(char* buf, std::size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0)
        return {IoOutcome::Ok, static_cast<std::size_t>(n), {}};
      if (n == 0)
        return {IoOutcome::Eof, 0, {}};
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return {IoOutcome::WouldBlock, 0, {}};
      return {IoOutcome::Failed, 0, errnoText(errno)};
    }
  }
  IoOutcome write(const char* buf, std::size_t len) override {
    for (;;) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which would end the process by default. The kernel may take fewer than len bytes; n tells
      // the caller where to go on.
      ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
      if (n >= 0)
        return {IoOutcome::Ok, static_cast<std::size_t>(n), {}};
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return {IoOutcome::WouldBlock, 0, {}};
      return {IoOutcome::Failed, 0, errnoText(errno)};
    }
  }
};

class TlsSocket final : public Socket {
public:
  TlsSocket(int fd, SSL* ssl) : Socket(fd), ssl_(ssl) {}
  // Runs before the base destructor, so the SSL object is freed while the descriptor is still
  // open. SSL_set_fd leaves closing the descriptor to Socket, so it is closed once.
  ~TlsSocket() override { SSL_free(ssl_); }
  IoOutcome read(char* buf, std::size_t len) override {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could turn a plain "would block" into a failure.
    ERR_clear_error();
    // SSL_read takes an int length, so larger buffers are cut to 1 << 30 bytes and the caller
    // simply gets a shorter read.
    int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    if (n > 0)
      return {IoOutcome::Ok, static_cast<std::size_t>(n), {}};
    return outcome(n);
  }
  IoOutcome write(const char* buf, std::size_t len) override {
    ERR_clear_error();
    int n = SSL_write(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    if (n > 0)
      return {IoOutcome::Ok, static_cast<std::size_t>(n), {}};
    return outcome(n);
  }
  bool hasPending() const override { return SSL_pending(ssl_) > 0; }
  void shutdownGracefully() override {
    ERR_clear_error();
    // Called once only: it tries to send our close_notify and does not wait for the peer's.
    SSL_shutdown(ssl_);
  }

private:
  // Must directly follow the SSL call that returned rv, since SSL_get_error depends on that call's
  // state and errno is read here too.
  IoOutcome outcome(int rv) {
    int err = SSL_get_error(ssl_, rv);
    switch (err) {
    // Either direction can be wanted whichever call was made, because TLS may have to send
    // protocol data during a read or receive it during a write.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return {IoOutcome::WouldBlock, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {IoOutcome::Eof, 0, {}};
    case SSL_ERROR_SYSCALL:
      if (errno != 0)
        return {IoOutcome::Failed, 0, errnoText(errno)};
      return {IoOutcome::Eof, 0, {}}; // closed without close_notify
    default:
      return {IoOutcome::Failed, 0, "tls: " + sslErrorText()};
    }
  }
  SSL* ssl_;
};

/// Waits until `fd` is ready for `events`. Returns empty on readiness, else why not.
std::optional<std::string> waitFd(int fd, short events, int wakeFd,
                                  Context::Clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (left.count() <= 0)
      return "i/o timeout";
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    // The remaining time was cut down to whole milliseconds, so one is added to avoid waking
    // early: 2.7 ms left counts as 2 and polls for 3. The 60000 cap keeps the value within int; a
    // longer wait just goes round the loop again.
    int rv = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (rv < 0) {
      if (errno == EINTR)
        continue;
      return errnoText(errno);
    }
    // Checked before the socket, so cancellation wins when both are ready. The wake descriptor is
    // not read, so it stays readable and dial can see the cancellation as well.
    if (fds[1].revents != 0)
      return "operation was canceled";
    // Errors and hang-ups count as ready too; the caller learns the real result from SO_ERROR or
    // from its next handshake step.
    if (fds[0].revents != 0)
      return std::nullopt;
  }
}

// Returns a connected descriptor that the caller must close; on each failure path the descriptor
// is closed here.
Result<int> connectOne(const addrinfo* ai, int wakeFd, Context::Clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0)
    return Error{"socket: " + errnoText(errno)};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error{"connect: " + errnoText(e)};
    }
    if (auto why = waitFd(fd, POLLOUT, wakeFd, deadline)) {
      ::close(fd);
      return Error{"connect: " + *why};
    }
    // Writability only says that the connection attempt has ended. SO_ERROR says how: 0 for
    // connected, otherwise the errno of the failure.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      ::close(fd);
      return Error{"connect: " + errnoText(soerr)};
    }
  }
  return fd;
}

std::string addrText(const addrinfo* ai) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ai->ai_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    port = ntohs(sa->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
  ::inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
  port = ntohs(sa->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool isIpLiteral(const std::string& host) {
  // Sized for IPv6, the larger of the two forms, as inet_pton writes its result even though only
  // the yes or no is used.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Takes over fd whatever the outcome: it is closed here if SSL_new fails, and by the TlsSocket on
// every later return.
Result<std::unique_ptr<Socket>> handshake(int fd, const Target& target, SSL_CTX* ctx, int wakeFd,
                                          Context::Clock::time_point deadline) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    ::close(fd);
    return Error{"tls: " + sslErrorText()};
  }
  auto sock = std::make_unique<TlsSocket>(fd, ssl); // owns fd and ssl from here
  SSL_set_fd(ssl, fd);
  // Partial writes let SSL_write report progress before the whole buffer is out. The moving-buffer
  // mode allows a retry from another address, which a growing output buffer needs; without it
  // OpenSSL rejects the retry.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // only host names. A name is sent as SNI and matched as a host, refusing wildcards such as
  // "w*.example.com". Either must be set before the handshake, which does the check.
  if (isIpLiteral(target.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
  }
  SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    int rv = SSL_do_handshake(ssl);
    if (rv == 1)
      break;
    int err = SSL_get_error(ssl, rv);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      short ev = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (auto why = waitFd(fd, ev, wakeFd, deadline))
        return Error{"tls: handshake: " + *why};
      continue;
    }
    // Looked at before the general errors, so a rejected certificate is reported with its own
    // reason.
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK)
      return Error{std::string("tls: certificate verify failed: ") +
                   X509_verify_cert_error_string(vr)};
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return Error{"tls: handshake: " +
                   (errno != 0 ? errnoText(errno) : std::string("connection closed"))};
    return Error{"tls: handshake: " + sslErrorText()};
  }
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  // No selection leaves the length at 0, and the length test then keeps memcmp away from the null
  // pointer.
  if (alpnLen != 2 || std::memcmp(alpn, "h2", 2) != 0)
    return Error{"tls: the server did not select the h2 protocol"};
  return std::unique_ptr<Socket>(std::move(sock));
}

} // namespace

Result<SslCtxPtr> makeTlsContext(const std::string& rootsPem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx)
    return Error{"tls: " + sslErrorText()};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // ALPN wire format: each protocol name follows a byte with its length, here 2 for "h2".
  static constexpr unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
  // Given roots replace the system's instead of adding to them, as the default paths are loaded
  // only when the text is empty.
  if (rootsPem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
      return Error{"tls: cannot load the system's trusted roots: " + sslErrorText()};
    return ctx;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(rootsPem.data(), static_cast<int>(rootsPem.size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1)
      ++added;
    // The store holds its own reference, so ours is released whether or not the certificate was
    // added.
    X509_free(cert);
  }
  ERR_clear_error(); // the read loop ends on "no start line"
  if (added == 0)
    return Error{"tls: no certificate in the given roots"};
  return ctx;
}

Result<std::unique_ptr<Socket>> dial(const Target& target, SSL_CTX* tls, int wakeFd,
                                     Context::Clock::time_point deadline) {
  std::string prefix = "dial tcp " + target.authority + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  // Name resolution cannot be interrupted; loopback and literal addresses resolve at once.
  int gai = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &res);
  if (gai != 0) {
    hints.ai_flags = 0; // AI_ADDRCONFIG hides loopback when no other interface is up
    gai = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &res);
  }
  if (gai != 0)
    return Error{prefix + "lookup " + target.host + ": " + gai_strerror(gai)};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  std::string lastErr = "no address";
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, wakeFd, deadline);
    if (!fd) {
      // Names the address actually tried, not the target as written. Only the last failure is
      // returned.
      lastErr = "dial tcp " + addrText(ai) + ": " + fd.error().text;
      if (Context::Clock::now() >= deadline)
        break;
      // A zero-timeout look at the wake descriptor tells cancellation from an ordinary failure, so
      // that no further address is tried after a cancel.
      pollfd p{wakeFd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0)
        break;
      continue;
    }
    if (tls == nullptr)
      return std::unique_ptr<Socket>(std::make_unique<TcpSocket>(*fd));
    // A failed handshake ends the dial; the remaining addresses are only for failed connects.
    return handshake(*fd, target, tls, wakeFd, deadline);
  }
  return Error{lastErr};
}

} // namespace tarn::grpc::detail
