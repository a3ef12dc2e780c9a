// One HTTP/2 connection driven from an I/O executor. The socket's readiness comes from a
// non-owning asio descriptor: a wait in the direction needed, then the socket's own
// non-blocking reads and writes and nghttp2 in the handler. The keep-alive and the calls'
// ticks are steady timers; other threads post their work.
//
// A wait for input starts once a read comes back short (each wait re-arms the descriptor, so
// bytes still waiting, such as the next TLS record, are reported at once); a read that has
// used its share of the turn goes on in a post, so the executor's other work keeps moving.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <utility>

#include <cassert>

#include "grpc/detail.h"

namespace tarn::grpc::detail {

namespace asio = boost::asio;

namespace {

// Received bytes are handed back to the server's flow-control window only when recv takes
// the message, so a server can never make us buffer more than this per connection. It must
// hold one whole message of the largest size we accept, prefix included.
constexpr std::int32_t kWindow = 32 << 20;
static_assert(kWindow > static_cast<std::int32_t>(kMaxReceiveMessageSize + 5));
// Output taken from the session before it is written; more stays queued inside nghttp2.
constexpr std::size_t kOutChunk = 256 << 10;
// How long Close waits for queued frames (a cancel) to leave before the socket closes.
constexpr auto kStopFlush = std::chrono::seconds(1);
// Beyond the flush, how long a stop from another thread waits for a busy executor.
constexpr auto kStopSlack = std::chrono::seconds(4);
// Reads per handler, so that our own output and the executor's other work keep moving.
constexpr int kReadsPerTurn = 8;

} // namespace

Connection::Connection(std::unique_ptr<Socket> sock, io::Executor& exec, std::string scheme,
                       std::string authority, KeepAlive keepAlive)
    : sock_(std::move(sock)), exec_(exec), scheme_(std::move(scheme)),
      authority_(std::move(authority)), keepAlive_(keepAlive) {
  inbuf_.resize(32 << 10);
  if (keepAlive_.userTimeout.count() > 0) {
    const unsigned ms = static_cast<unsigned>(keepAlive_.userTimeout.count());
    ::setsockopt(sock_->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
}

std::shared_ptr<Connection> Connection::start(std::unique_ptr<Socket> sock, io::Executor& exec,
                                              std::string scheme, std::string authority,
                                              KeepAlive keepAlive) {
  std::shared_ptr<Connection> c(
      new Connection(std::move(sock), exec, std::move(scheme), std::move(authority), keepAlive));
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Connection::sendData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&c->session_, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (c->session_ == nullptr) {
    c->setEnd(Code::Internal, "cannot set up the connection");
    MutexLock lk(c->cmdMu_);
    c->stopped_ = c->ended_ = true;
    return c; // unusable: every call on it fails with the text above
  }

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(c->session_, NGHTTP2_FLAG_NONE, 0, kWindow);
  // Posted, not begun here: the calls posted meanwhile queue behind it.
  asio::post(exec.context(), [c] { c->begin(); });
  return c;
}

Connection::~Connection() {
  // Pending handlers hold the connection, so it is destroyed after its teardown (or before
  // it ever started); the asio objects are gone by then.
  if (session_ != nullptr)
    nghttp2_session_del(session_);
}

void Connection::begin() {
  auto& ioc = exec_.context();
  try {
    desc_.emplace(ioc, sock_->fd());
  } catch (const boost::system::system_error& e) {
    setEnd(Code::Internal, std::string("cannot watch the socket: ") + e.what());
    teardown();
    return;
  }
  aliveTimer_.emplace(ioc);
  tickTimer_.emplace(ioc);
  stopTimer_.emplace(ioc);
  if (!checkAlive()) {
    teardown();
    return;
  }
  onReadable(); // what arrived with the handshake, then the wait for more
  requestFlush();
}

bool Connection::post(std::function<void()> fn) {
  MutexLock lk(cmdMu_);
  if (stopped_)
    return false;
  // Queued under the lock, so it runs before the teardown's end or sees the teardown done.
  asio::post(exec_.context(), [self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->requestFlush();
  });
  return true;
}

// Tells whether new calls may start here. A draining connection answers no but goes on serving the
// calls it has.
bool Connection::usable() const {
  MutexLock lk(cmdMu_);
  return !stopped_ && !stopRequested_ && !draining_;
}

std::string Connection::endText() const {
  MutexLock lk(cmdMu_);
  return end_ ? *end_ : statusText(Code::Unavailable, "connection closed");
}

void Connection::stop() {
  MutexLock lk(cmdMu_);
  if (!stopRequested_ && !stopped_)
    asio::post(exec_.context(), [self = shared_from_this()] { self->beginStop(); });
  stopRequested_ = true;
  if (exec_.onThread())
    return;
  endedCv_.waitFor(lk, kStopFlush + kStopSlack, [this]() TARN_REQUIRES(cmdMu_) { return ended_; });
}

void Connection::abandon() {
  // The executor's thread has ended, so nothing else touches the connection now.
  if (!tornDown_) {
    setEnd(Code::Canceled, "grpc: the client connection is closing");
    teardown();
  }
}

// Keeps the first reason, so callers may report freely on the way out. A GOAWAY seen earlier is
// added to the text, since it often explains the loss that follows.
void Connection::setEnd(Code code, std::string message) {
  if (goaway_)
    message += ", received prior goaway: code: " + h2ErrorName(goawayCode_);
  MutexLock lk(cmdMu_);
  if (!end_)
    end_ = statusText(code, message);
}

// ---- Input ----

void Connection::onReadable() {
  assert(onIoThread());
  if (tornDown_ || stopping_)
    return;
  const bool wroteBefore = serverWroteSincePing_;
  switch (readInput()) {
  case ReadResult::Failed:
    teardown();
    return;
  case ReadResult::Drained:
    armRead();
    break;
  case ReadResult::More:
    asio::post(exec_.context(), [self = shared_from_this()] { self->onReadable(); });
    break;
  }
  // A frame of the server's own shortens the wait for the next PING.
  if (keepAlive_.period.count() > 0 && !wroteBefore && serverWroteSincePing_ && !checkAlive()) {
    teardown();
    return;
  }
  requestFlush(); // after the sends the handlers have just posted, so they leave together
}

Connection::ReadResult Connection::readInput() {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    auto r = sock_->read(inbuf_.data(), inbuf_.size());
    if (r.kind == IoOutcome::WouldBlock)
      return ReadResult::Drained;
    if (r.kind == IoOutcome::Eof) {
      setEnd(Code::Unavailable, "error reading from server: EOF");
      return ReadResult::Failed;
    }
    if (r.kind == IoOutcome::Failed) {
      setEnd(Code::Unavailable, "error reading from server: " + r.error);
      return ReadResult::Failed;
    }
    lastInput_ = Context::Clock::now();
    ssize_t rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(inbuf_.data()), r.n);
    if (rv < 0) {
      setEnd(Code::Internal, std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      return ReadResult::Failed;
    }
    if (r.n < inbuf_.size() && !sock_->hasPending())
      return ReadResult::Drained; // taken for now: the wait says when more comes, one read sooner
  }
  return ReadResult::More;
}

void Connection::armRead() {
  if (readArmed_)
    return;
  readArmed_ = true;
  desc_->async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      self->readArmed_ = false;
                      if (!ec)
                        self->onReadable();
                    });
}

// ---- Output ----

void Connection::requestFlush() {
  if (flushPosted_ || tornDown_)
    return;
  flushPosted_ = true;
  asio::post(exec_.context(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->service();
  });
}

void Connection::service() {
  assert(onIoThread());
  if (tornDown_)
    return;
  if (stopping_) {
    continueStop();
    return;
  }
  if (!flushOutput()) {
    teardown();
    return;
  }
  const bool pendingOut = outOff_ < outbuf_.size();
  if (!pendingOut && nghttp2_session_want_read(session_) == 0 &&
      nghttp2_session_want_write(session_) == 0) {
    if (goaway_)
      setEnd(Code::Unavailable, "the connection is draining");
    else
      setEnd(Code::Internal, "http2: the connection was terminated after a protocol error");
    teardown();
    return;
  }
  if (pendingOut)
    armWrite();
}

void Connection::armWrite() {
  if (writeArmed_)
    return;
  writeArmed_ = true;
  desc_->async_wait(asio::posix::stream_descriptor::wait_write,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      self->writeArmed_ = false;
                      if (!ec)
                        self->service();
                    });
}

// Returns true both when all is written and when the socket takes no more; run() tells them apart
// by `outOff_` and then polls for POLLOUT. False means the connection is over and its end text is
// set.
bool Connection::flushOutput() {
  for (;;) {
    while (outbuf_.size() - outOff_ < kOutChunk) {
      const std::uint8_t* data = nullptr;
      // DATA frames do not come back through `data`: sendData appends them to `outbuf_` during
      // this call. The returned bytes stay valid only until the next call, so they are copied
      // behind them.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        setEnd(Code::Internal, std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        return false;
      }
      // Nothing more to return for now; DATA that sendData appended during the call is in the
      // buffer all the same and is written below.
      if (n == 0)
        break;
      if (outOff_ == outbuf_.size()) {
        outbuf_.clear();
        outOff_ = 0;
      }
      outbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (outOff_ == outbuf_.size())
      return true;
    auto r = sock_->write(outbuf_.data() + outOff_, outbuf_.size() - outOff_);
    if (r.kind == IoOutcome::WouldBlock)
      return true;
    if (r.kind != IoOutcome::Ok) {
      setEnd(Code::Unavailable,
             "error writing to server: " + (r.error.empty() ? "connection closed" : r.error));
      return false;
    }
    // A write may take part of the buffer. The offset moves instead of the bytes, and both start
    // again at zero once all is out.
    outOff_ += r.n;
    if (outOff_ == outbuf_.size()) {
      outbuf_.clear();
      outOff_ = 0;
    }
  }
}

// ---- Timers ----

bool Connection::checkAlive() {
  using std::chrono::milliseconds;
  if (keepAlive_.period.count() <= 0)
    return true;
  const auto now = Context::Clock::now();
  const auto silent = now - lastInput_;
  const bool unanswered = lastPing_ > lastInput_;
  // A PING is answered at once by any live server; waiting the rest of `lostAfter` for it
  // keeps the bound on silence where it was.
  const milliseconds answerWait = keepAlive_.lostAfter > keepAlive_.period
                                      ? keepAlive_.lostAfter - keepAlive_.period
                                      : keepAlive_.lostAfter;
  if (keepAlive_.lostAfter.count() > 0 && unanswered && now - lastPing_ >= answerWait) {
    // Longer than `lostAfter` only after a PING held back for the server's sake.
    const auto shown = silent < keepAlive_.lostAfter + keepAlive_.period
                           ? keepAlive_.lostAfter
                           : std::chrono::duration_cast<std::chrono::seconds>(silent);
    setEnd(Code::Unavailable, "connection lost: no answer from the server for " +
                                  durationText(std::chrono::duration_cast<milliseconds>(shown)));
    return false;
  }
  // Only an idle link is pinged: one that carries frames shows it is alive, and servers
  // frown on pings that come without need.
  const milliseconds gap = serverWroteSincePing_
                               ? keepAlive_.period
                               : std::max(keepAlive_.period, keepAlive_.minPingInterval);
  if (!unanswered && silent >= keepAlive_.period && now - lastPing_ >= gap) {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    lastPing_ = now;
    serverWroteSincePing_ = false;
  }
  auto next = now + std::chrono::seconds(60);
  if (lastPing_ > lastInput_ && keepAlive_.lostAfter.count() > 0)
    next = std::min(next, lastPing_ + answerWait);
  else if (lastPing_ <= lastInput_)
    next = std::min(next, std::max(lastInput_ + keepAlive_.period, lastPing_ + gap));
  const auto ms = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
  // Setting the expiry cancels the wait before; its handler sees the cancel and returns.
  aliveTimer_->expires_after(milliseconds(std::clamp<long long>(ms, 1, 60000)));
  aliveTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec)
      self->keepAliveTick();
  });
  return true;
}

void Connection::keepAliveTick() {
  if (tornDown_ || stopping_)
    return;
  if (!checkAlive()) {
    teardown();
    return;
  }
  requestFlush();
}

void Connection::armTicks(int wait) {
  if (wait < 0 || tornDown_ || stopping_)
    return;
  tickTimer_->expires_after(std::chrono::milliseconds(wait));
  tickTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->tornDown_ || self->stopping_)
      return;
    int next = -1;
    self->runTicks(next);
    self->armTicks(next);
    self->requestFlush();
  });
}

// ---- The end ----

void Connection::beginStop() {
  assert(onIoThread());
  if (tornDown_ || stopping_)
    return;
  stopping_ = true;
  dead_ = true; // work posted from now on only settles its call
  aliveTimer_->cancel();
  tickTimer_->cancel();
  // Let queued frames (a cancel above all) reach the server before the socket closes.
  stopTimer_->expires_after(kStopFlush);
  stopTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->tornDown_) {
      self->setEnd(Code::Canceled, "grpc: the client connection is closing");
      self->sock_->shutdownGracefully();
      self->teardown();
    }
  });
  continueStop();
}

void Connection::continueStop() {
  if (flushOutput() && outOff_ < outbuf_.size()) {
    armWrite(); // the rest once there is room, or the timer's end
    return;
  }
  setEnd(Code::Canceled, "grpc: the client connection is closing");
  sock_->shutdownGracefully();
  teardown();
}

void Connection::teardown() {
  if (tornDown_)
    return;
  tornDown_ = true;
  dead_ = true;
  {
    MutexLock lk(cmdMu_);
    stopped_ = true;
    draining_ = true;
  }
  // Pending waits end as cancelled; their handlers hold the connection until they have run.
  if (desc_) {
    desc_->release(); // the socket owns the descriptor and closes it below
    desc_.reset();
  }
  aliveTimer_.reset();
  tickTimer_.reset();
  stopTimer_.reset();
  std::string text = endText();
  for (auto& [id, st] : streams_) {
    st->ioClosed = true;
    st->dropQueued();
    st->finish(text);
    ended(st);
  }
  streams_.clear();
  for (auto due = std::move(endsDue_); auto& st : due)
    ended(st);
  ticks_.clear();
  nghttp2_session_del(session_);
  session_ = nullptr;
  sock_.reset();
  MutexLock lk(cmdMu_);
  ended_ = true;
  endedCv_.notifyAll();
}

} // namespace tarn::grpc::detail
