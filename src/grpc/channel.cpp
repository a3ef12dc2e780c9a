// Channels and calls: the user-thread side of the client.

#include <cassert>
#include <sys/eventfd.h>
#include <unistd.h>

#include "grpc/detail.h"

namespace tarn::grpc {

namespace {

// Our bound on establishing a connection when the caller's context has no earlier deadline.
constexpr auto kConnectTimeout = std::chrono::seconds(20);

Mutex g_roots_mu;
std::string g_test_roots TARN_GUARDED_BY(g_roots_mu); // PEM; empty: the system's roots

std::string closingText() {
  return statusText(Code::Canceled, "grpc: the client connection is closing");
}

std::string contextText(const Context& ctx) {
  std::string err = ctx.err();
  return statusText(err == "context deadline exceeded" ? Code::DeadlineExceeded : Code::Canceled,
                    err.empty() ? "context canceled" : err);
}

/// Wakes a dial when either context ends.
class DialWake {
public:
  DialWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~DialWake() {
    a_.reset(); // before the descriptor goes: a callback may be writing to it
    b_.reset();
    if (fd_ >= 0)
      ::close(fd_);
  }
  void watch(const Context& a, const Context& b) {
    a_.emplace(a.onCancel([this] { signal(); }));
    b_.emplace(b.onCancel([this] { signal(); }));
  }
  int fd() const { return fd_; }

private:
  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  int fd_;
  std::optional<CancelRegistration> a_, b_;
};

} // namespace

void setTestRootCertificates(std::string pem) {
  MutexLock lk(g_roots_mu);
  g_test_roots = std::move(pem);
}

struct Channel::Impl {
  detail::Target target;
  std::string contentType;
  detail::SslCtxPtr tls; // null for plaintext
  KeepAlive keepAlive;
  io::ExecutorPtr executor; // the caller's, or `own` once dialled
  bool ownExecutor = false;
  Context life = Context::withCancel(Context::background()); // ended by Close: stops a dial

  Mutex mu; // held while dialling
  std::shared_ptr<detail::Connection> conn TARN_GUARDED_BY(mu);
  // Draining ones, still serving calls.
  std::vector<std::weak_ptr<detail::Connection>> old TARN_GUARDED_BY(mu);
  bool closed TARN_GUARDED_BY(mu) = false;
};

Channel::Channel(std::string target, std::unique_ptr<Impl> impl)
    : target_(std::move(target)), impl_(std::move(impl)) {}

Channel::~Channel() {
  Close();
}

Result<std::unique_ptr<Channel>> Channel::create(std::string target, ChannelOptions options) {
  auto t = detail::parseTarget(target);
  if (!t)
    return t.error();
  auto impl = std::make_unique<Impl>();
  impl->target = std::move(*t);
  impl->keepAlive = options.keepAlive;
  impl->executor = std::move(options.executor);
  impl->contentType = options.contentSubtype.empty() ? std::string("application/grpc")
                                                     : "application/grpc+" + options.contentSubtype;
  if (options.credentials.tls) {
    std::string roots = options.credentials.rootCertificatesPem;
    if (roots.empty()) {
      MutexLock lk(g_roots_mu);
      roots = g_test_roots;
    }
    auto ctx = detail::makeTlsContext(roots);
    if (!ctx)
      return ctx.error();
    impl->tls = std::move(*ctx);
  }
  return std::unique_ptr<Channel>(new Channel(std::move(target), std::move(impl)));
}

Result<std::unique_ptr<Stream>> Channel::openStream(const Context& ctx, std::string_view path) {
  if (ctx.cancelled())
    return Error{contextText(ctx)};
  std::shared_ptr<detail::Connection> conn;
  {
    MutexLock lk(impl_->mu);
    if (impl_->closed)
      return Error{closingText()};
    if (!impl_->conn || !impl_->conn->usable()) {
      if (impl_->conn)
        impl_->old.push_back(impl_->conn);
      impl_->conn.reset();
      std::erase_if(impl_->old, [](const auto& w) { return w.expired(); });

      auto deadline = Context::Clock::now() + kConnectTimeout;
      if (auto d = ctx.deadline(); d && *d < deadline)
        deadline = *d;
      DialWake wake;
      wake.watch(ctx, impl_->life);
      auto sock = detail::dial(impl_->target, impl_->tls.get(), wake.fd(), deadline);
      if (!sock) {
        if (impl_->life.cancelled())
          return Error{closingText()};
        if (ctx.cancelled())
          return Error{contextText(ctx)};
        // The dial's own clock may reach the caller's deadline a moment before the
        // context's timer marks it: that is still the caller's deadline.
        if (auto d = ctx.deadline(); d && Context::Clock::now() >= *d)
          return Error{statusText(Code::DeadlineExceeded, "context deadline exceeded")};
        return Error{statusText(Code::Unavailable, "connection error: " + sock.error().text)};
      }
      if (!impl_->executor) {
        impl_->executor = std::make_shared<io::Executor>("tarn-grpc-io");
        impl_->ownExecutor = true;
      }
      impl_->conn = detail::Connection::start(std::move(*sock), *impl_->executor,
                                              impl_->tls ? "https" : "http",
                                              impl_->target.authority, impl_->keepAlive);
    }
    conn = impl_->conn;
  }

  auto st = std::make_shared<detail::StreamState>();
  assert(!conn->onExecutor()); // the wait below needs the executor
  detail::Connection* raw = conn.get();
  if (!conn->post(
          [raw, st, p = std::string(path), ct = impl_->contentType] { raw->submit(st, p, ct); }))
    return Error{conn->endText()};
  {
    // The executor always settles a submission promptly, even when the connection is ending.
    MutexLock lk(st->mu);
    st->cv.wait(lk, [&]() TARN_REQUIRES(st->mu) { return st->opened || st->final.has_value(); });
    if (!st->opened)
      return Error{*st->final};
  }
  std::unique_ptr<Stream> stream(new Stream(std::move(conn), std::move(st)));
  Stream* s = stream.get();
  stream->ctxReg_.emplace(ctx.onCancel([s, ctx] {
    std::string err = ctx.err();
    s->cancelWith(err == "context deadline exceeded" ? Code::DeadlineExceeded : Code::Canceled,
                  err);
  }));
  return stream;
}

void Channel::Close() {
  impl_->life.cancel();
  std::vector<std::shared_ptr<detail::Connection>> conns;
  io::ExecutorPtr own;
  {
    MutexLock lk(impl_->mu);
    if (impl_->closed)
      return;
    impl_->closed = true;
    if (impl_->conn)
      conns.push_back(std::move(impl_->conn));
    for (auto& w : impl_->old)
      if (auto c = w.lock())
        conns.push_back(std::move(c));
    impl_->old.clear();
    if (impl_->ownExecutor)
      own = impl_->executor;
  }
  for (auto& c : conns)
    c->stop();
  if (!own)
    return;
  const bool onOwn = own->onThread();
  own->stop();
  if (!onOwn)
    for (auto& c : conns)
      c->abandon(); // what the stop did not end before the executor's thread did
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

Stream::~Stream() {
  ctxReg_.reset(); // waits for a callback running on another thread
  bool ended;
  {
    MutexLock lk(st_->mu);
    ended = st_->final.has_value();
  }
  if (!ended)
    cancel();
}

Status Stream::send(std::string_view message) {
  std::string framed;
  framed.reserve(message.size() + 5);
  framed.resize(5);
  framed.append(message);
  return sendFramed(std::move(framed));
}

Status Stream::sendFramed(std::string framed) {
  if (framed.size() < 5)
    return Error{statusText(Code::Internal, "grpc: message without room for its prefix")};
  detail::writePrefix(framed);

  // Never waits for room: the executor holds back what the peer sends while the queue stands
  // above its high watermark, so a peer that stops reading stops getting new work.
  MutexLock lk(st_->mu);
  if (st_->final)
    return Error{*st_->final};
  if (st_->closeSend)
    return Error{statusText(Code::Internal, "send called after closeSend")};
  // A non-empty queue is being taken already (or a resume for it is on its way).
  const bool idle = st_->outq.empty();
  st_->queued += framed.size();
  st_->outq.push_back(std::move(framed));
  lk.unlock();
  if (!idle)
    return Status::success();
  detail::Connection* raw = conn_.get();
  if (!conn_->post([raw, st = st_] { raw->resume(*st); })) {
    lk.lock();
    return Error{st_->final ? *st_->final : conn_->endText()};
  }
  return Status::success();
}

void Stream::closeSend() {
  {
    MutexLock lk(st_->mu);
    if (st_->closeSend)
      return;
    st_->closeSend = true;
  }
  detail::Connection* raw = conn_.get();
  conn_->post([raw, st = st_] { raw->resume(*st); });
}

Result<std::string> Stream::recv(const Context& ctx,
                                 std::optional<std::chrono::steady_clock::time_point> until) {
  // Declared before the lock, so it is released after it: its reset waits for a running
  // callback, which takes the same lock.
  CancelRegistration reg = ctx.onCancel([st = st_.get()] {
    MutexLock lk(st->mu);
    st->cv.notifyAll();
  });
  MutexLock lk(st_->mu);
  auto ready = [&]() TARN_REQUIRES(st_->mu) {
    return !st_->messages.empty() || st_->final.has_value() || ctx.cancelled();
  };
  if (!until)
    st_->cv.wait(lk, ready);
  else if (!st_->cv.waitUntil(lk, *until, ready))
    return Error{statusText(Code::DeadlineExceeded, "context deadline exceeded")};
  if (!st_->messages.empty()) {
    auto m = std::move(st_->messages.front());
    st_->messages.pop_front();
    // The window goes back in batches: one hand-over to the executor covers every
    // message taken until it runs.
    const bool first = st_->toConsume == 0;
    st_->toConsume += m.wire;
    lk.unlock();
    if (first) {
      detail::Connection* raw = conn_.get();
      conn_->post([raw, st = st_] { raw->consumeTaken(*st); });
    }
    return std::move(m.bytes);
  }
  if (st_->final)
    return Error{*st_->final};
  return Error{contextText(ctx)};
}

void Stream::deliverTo(std::function<void(std::string)> fn) {
  detail::Connection* raw = conn_.get();
  conn_->post([raw, st = st_, fn = std::move(fn)]() mutable { raw->deliverTo(st, std::move(fn)); });
}

void Stream::onEnd(std::function<void(std::string)> fn) {
  detail::Connection* raw = conn_.get();
  if (!conn_->post([raw, st = st_, fn]() mutable { raw->whenEnded(st, std::move(fn)); })) {
    // The connection is gone, and with it the call.
    std::string text;
    {
      MutexLock lk(st_->mu);
      text = st_->final ? *st_->final : conn_->endText();
    }
    fn(text);
  }
}

void Stream::every(std::chrono::milliseconds period, std::function<std::string()> make) {
  detail::Connection* raw = conn_.get();
  conn_->post([raw, st = st_, period, make = std::move(make)]() mutable {
    raw->every(st, period, std::move(make));
  });
}

void Stream::cancel() {
  cancelWith(Code::Canceled, "context canceled");
}

void Stream::cancelWith(Code code, std::string message) {
  {
    MutexLock lk(st_->mu);
    st_->messages.clear();
    if (!st_->final)
      st_->final = statusText(code, message);
    st_->cv.notifyAll();
    st_->sentCv.notifyAll();
  }
  detail::Connection* raw = conn_.get();
  conn_->post([raw, st = st_] { raw->reset(*st); });
}

} // namespace tarn::grpc
