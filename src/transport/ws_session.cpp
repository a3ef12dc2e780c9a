// The WebSocket session: a blocking layer over the asynchronous stream for the connect steps
// and the sends, the one reader that dispatches the relay's messages, and the link watch.

#include <algorithm>
#include <cassert>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "transport/detail.h"
#include "transport/ws_messages.h"
#include "transport/ws_session.h"

namespace tarn::transport::detail {

namespace {

constexpr std::string_view kRelayErrorPrefix = "[WS error] ";

std::string timeoutText() {
  return error_code(beast::error::timeout).message();
}

std::int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

namespace {

io::ExecutorPtr executorFor(const Options& opts) {
  return opts.executor ? opts.executor : std::make_shared<io::Executor>("tarn-ws-io");
}

// A connect step's wait: the step's own deadline ends it first; this only covers an executor
// that stopped under it.
constexpr std::chrono::milliseconds kStepSlack{2000};

template <class T> std::optional<T> waitStep(std::future<T>& f, std::chrono::milliseconds bound) {
  if (f.wait_for(bound + kStepSlack) != std::future_status::ready)
    return std::nullopt;
  try {
    return f.get();
  } catch (const std::future_error&) { // the executor dropped the step unrun
    return std::nullopt;
  }
}

} // namespace

WsSession::WsSession(Options opts, bool tls, const Context& callerCtx)
    : opts_(std::move(opts)), exec_(executorFor(opts_)), ownExecutor_(!opts_.executor),
      conn_(makeWsConn(exec_->context(), tls)), timer_(exec_->context()),
      watchdog_(exec_->context()), closeGrace_(exec_->context()), keepAlive_(exec_->context()),
      runner_(callerCtx) {
  auto ended = std::make_shared<std::promise<void>>();
  opsEnded_ = ended->get_future().share();
  // Points at the session only to be non-null; it owns nothing.
  ops_ = OpToken(static_cast<void*>(this), [ended](void*) { ended->set_value(); });
}

void WsSession::stopRequests() {
  runner_.stop();
}

// ---- connect phase ----

Status WsSession::dial(const DialTarget& t, std::chrono::milliseconds bound) {
  auto p = std::make_shared<std::promise<Error>>();
  auto f = p->get_future();
  exec_->post([self = shared_from_this(), t, bound, p] {
    if (self->aborted_ != Aborted::no)
      return p->set_value(Error{self->failureText({})});
    self->armDeadline(bound);
    self->conn_->asyncDial(
        t, [self, p, op = self->op()](error_code ec, std::string detail, std::string relaySaid) {
          self->endPhase();
          p->set_value(ec ? Error{self->failureText(ec) + detail, std::move(relaySaid)} : Error{});
        });
  });
  std::optional<Error> err = waitStep(f, bound);
  if (!err)
    return Error{timeoutText()};
  if (!err->text.empty())
    return *err;
  return Status::success();
}

Result<std::string> WsSession::readReply(std::chrono::milliseconds bound) {
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  auto f = p->get_future();
  exec_->post([self = shared_from_this(), bound, p] {
    if (self->aborted_ != Aborted::no)
      return p->set_value(Error{self->failureText({})});
    self->armDeadline(bound);
    self->conn_->asyncRead(self->buf_, [self, p, op = self->op()](error_code ec) {
      self->endPhase();
      if (ec)
        return p->set_value(Error{self->failureText(ec)});
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      p->set_value(std::move(text));
    });
  });
  std::optional<Result<std::string>> text = waitStep(f, bound);
  if (!text)
    return Error{timeoutText()};
  return std::move(*text);
}

void WsSession::abortConnect(std::string why) {
  exec_->post([self = shared_from_this(), why = std::move(why)] {
    if (!self->connecting_)
      return;
    if (self->aborted_ == Aborted::no) {
      self->aborted_ = Aborted::cancelled;
      self->cancelledText_ = why;
    }
    self->conn_->abort();
  });
}

bool WsSession::goLive(const Context& tunnelCtx, std::chrono::milliseconds period) {
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  exec_->post([self = shared_from_this(), tunnelCtx, period, p] {
    self->connecting_ = false;
    if (self->aborted_ != Aborted::no)
      return p->set_value(false);
    self->tunnelCtx_ = tunnelCtx;
    self->period_ = period;
    self->lastRx_ = Clock::now();
    // Raw this: the stream is the session's own.
    self->conn_->onControl([s = self.get()](bool isClose) { s->onControl(isClose); });
    self->readNext();
    self->watchLink();
    p->set_value(true);
  });
  return waitStep(f, std::chrono::milliseconds{0}).value_or(false);
}

// ---- open phase ----

namespace {
constexpr std::string_view kClosedConnection = "use of closed network connection";
// Watermarks of the write queue: above the high one no new message is read from the relay
// until the queue is back below the low one, so a relay that stops reading stops getting
// requests taken, and the queue holds at most the answers of the forwards already running.
// Senders never wait.
constexpr std::size_t kSendHighWater = 8u << 20;
constexpr std::size_t kSendLowWater = 4u << 20;
} // namespace

Status WsSession::send(std::string msg) {
  return enqueue(std::move(msg)).status;
}

Status WsSession::sendAndWait(std::string msg, std::chrono::milliseconds bound) {
  Queued q = enqueue(std::move(msg));
  if (!q.status)
    return q.status;
  MutexLock lk(writeMu_);
  if (!writeRoom_.waitFor(lk, bound, [&]() TARN_REQUIRES(writeMu_) {
        return written_ >= q.seq || writeError_ || closed_;
      }))
    return Error{timeoutText()};
  if (written_ >= q.seq)
    return Status::success();
  return Error{writeError_ ? *writeError_ : std::string(kClosedConnection)};
}

WsSession::Queued WsSession::enqueue(std::string msg) {
  MutexLock lk(writeMu_);
  if (closed_)
    return {Error{std::string(kClosedConnection)}};
  if (writeError_)
    return {Error{*writeError_}};
  queuedBytes_ += msg.size();
  writeQueue_.push_back(std::move(msg));
  const std::uint64_t seq = ++queuedSeq_;
  if (!writing_) {
    writing_ = true;
    // No operation token: a write chain that starts after close() ends here at once.
    exec_->post([self = shared_from_this()] { self->writeNext(); });
  }
  return {Status::success(), seq};
}

void WsSession::writeNext() {
  assert(onIo());
  {
    MutexLock lk(writeMu_);
    if (writeQueue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    current_ = std::move(writeQueue_.front());
    writeQueue_.pop_front();
  }
  conn_->asyncWrite(current_, [self = shared_from_this(), op = op()](error_code ec) {
    bool resume = false;
    {
      MutexLock lk(self->writeMu_);
      self->queuedBytes_ -= self->current_.size();
      self->current_ = std::string();
      if (ec) {
        // Nothing after a failed write can be sent on this connection.
        self->writeError_ = ec.message();
        self->writeQueue_.clear();
        self->queuedBytes_ = 0;
        self->writing_ = false;
      } else {
        ++self->written_;
      }
      self->writeRoom_.notifyAll();
      if (ec)
        return;
      resume = self->readPaused_ && self->queuedBytes_ <= kSendLowWater;
    }
    if (resume) {
      self->readPaused_ = false;
      self->readNext();
    }
    self->writeNext();
  });
}

void WsSession::startKeepAlive(std::chrono::milliseconds period) {
  exec_->post([self = shared_from_this(), period] {
    if (self->ops_) // not after close()
      self->keepAliveAfter(period);
  });
}

// A timer on the io thread rather than a thread that sleeps; it ends with the tunnel's
// context or the connection.
void WsSession::keepAliveAfter(std::chrono::milliseconds period) {
  assert(onIo());
  if (!ops_)
    return;
  keepAlive_.expires_after(period);
  keepAlive_.async_wait([self = shared_from_this(), period, op = op()](error_code ec) {
    if (ec || self->tunnelCtx_.cancelled() || self->closed())
      return;
    (void)self->send(wsPingMessage(nowUnixMs())); // a lost ping is not worth a report
    self->keepAliveAfter(period);
  });
}

void WsSession::close() {
  {
    MutexLock lk(writeMu_);
    closed_ = true;
    writeRoom_.notifyAll();
  }
  exec_->post([self = shared_from_this()] {
    self->timer_.cancel();
    self->keepAlive_.cancel();
    self->watchdog_.cancel();
    self->closeGrace_.cancel();
    self->conn_->abort();
    self->ops_.reset(); // what is pending now ends with operation_aborted
  });
}

void WsSession::finish(std::chrono::milliseconds bound) {
  const auto end = Clock::now() + bound;
  if (!onIo())
    (void)opsEnded_.wait_until(end);
  // A shared executor is its owner's to stop.
  if (ownExecutor_)
    exec_->stop(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(end - Clock::now(), Clock::duration::zero())));
}

// ---- io thread ----

// The deadline of a step fires only while that step is pending.
void WsSession::armDeadline(std::chrono::milliseconds bound) {
  unsigned phase = phase_;
  timer_.expires_after(bound);
  timer_.async_wait([self = shared_from_this(), phase, op = op()](error_code ec) {
    if (ec || phase != self->phase_)
      return;
    if (self->aborted_ == Aborted::no)
      self->aborted_ = Aborted::timeout;
    self->conn_->abort();
  });
}

void WsSession::endPhase() {
  ++phase_;
  timer_.cancel();
}

// A step ended by our own abort reports why it was aborted.
std::string WsSession::failureText(error_code ec) const {
  switch (aborted_) {
  case Aborted::timeout:
    return timeoutText();
  case Aborted::cancelled:
    return cancelledText_;
  case Aborted::no:
    break;
  }
  return ec.message();
}

// The one reader.
void WsSession::readNext() {
  assert(onIo());
  if (!ops_) // closed: nothing new starts
    return;
  conn_->asyncRead(buf_,
                   [self = shared_from_this(), op = op()](error_code ec) { self->onRead(ec); });
}

// Every frame from the relay, control frames included, shows the link alive.
void WsSession::onControl(bool isClose) {
  lastRx_ = Clock::now();
  if (!isClose || relayClose_ || !ops_)
    return;
  relayClose_ = conn_->closeReason();
  closeGrace_.expires_after(kCloseGrace);
  closeGrace_.async_wait([self = shared_from_this(), op = op()](error_code ec) {
    if (!ec)
      self->conn_->abort();
  });
}

// Pings an idle link, and drops one that has been silent for too long, so the pending read
// fails and the loss is reported.
void WsSession::watchLink() {
  assert(onIo());
  if (!ops_)
    return;
  const auto now = Clock::now();
  const auto lostAfter = kLostAfterPeriods * period_;
  if (now - lastRx_ >= lostAfter) {
    linkLost_ = true;
    conn_->abort();
    return;
  }
  if (now - lastRx_ >= period_ && now - lastPing_ >= period_ && !pinging_) {
    pinging_ = true;
    lastPing_ = now;
    conn_->asyncPing(
        [self = shared_from_this(), op = op()](error_code) { self->pinging_ = false; });
  }
  auto next = std::min(std::max(lastRx_, lastPing_) + period_, lastRx_ + lostAfter);
  watchdog_.expires_at(next);
  watchdog_.async_wait([self = shared_from_this(), op = op()](error_code ec) {
    if (!ec && !self->closed())
      self->watchLink();
  });
}

void WsSession::onRead(error_code ec) {
  assert(onIo());
  if (ec)
    return readEnded(ec);
  lastRx_ = Clock::now();
  // Parsed where it was read: the message is not copied out of the read buffer first.
  auto msg = decodeWsSessionMessage(
      std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()));
  buf_.consume(buf_.size());
  if (msg) {
    if (msg->type == "error") {
      if (opts_.OnLog)
        opts_.OnLog(std::string(kRelayErrorPrefix) + msg->message);
    } else if (msg->type == "http_request") {
      if (opts_.Handle) {
        // The responder holds the session: an answer after close() fails quietly.
        opts_.Handle(wsIncomingRequest(std::move(msg.value())),
                     Responder({}, [self = shared_from_this()](ForwardResult res) {
                       (void)self->send(wsResponseMessage(res));
                     }));
        return readOrPause();
      }
      // Raw this: the runner is stopped, its tasks joined, before the session goes.
      runner_.submit([this, m = std::move(msg.value())](const Context& ctx) mutable {
        ForwardResult res = opts_.OnRequest(ctx, wsIncomingRequest(std::move(m)));
        (void)send(wsResponseMessage(res)); // the reader reports a lost connection
      });
    }
  }
  readOrPause();
}

void WsSession::readOrPause() {
  assert(onIo());
  {
    MutexLock lk(writeMu_);
    readPaused_ = queuedBytes_ > kSendHighWater;
  }
  if (!readPaused_)
    readNext();
}

void WsSession::readEnded(error_code ec) {
  watchdog_.cancel();
  closeGrace_.cancel();
  if (tunnelCtx_.cancelled() || !opts_.OnDisconnect)
    return;
  std::string why = ec.message();
  if (relayClose_ || ec == websocket::error::closed) {
    auto reason = relayClose_ ? *relayClose_ : conn_->closeReason();
    why = "websocket closed by the relay (code " + std::to_string(reason.code);
    if (!reason.reason.empty())
      why += ": " + std::string(reason.reason.c_str());
    why += ")";
  } else if (linkLost_) {
    why = "connection lost: no answer from the relay for " +
          durationText(kLostAfterPeriods * period_);
  }
  opts_.OnDisconnect(why);
}

} // namespace tarn::transport::detail
