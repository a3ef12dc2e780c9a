// The WebSocket session: a blocking layer over the asynchronous stream for the connect steps
// and the sends, the one reader that dispatches the relay's messages, and the link watch.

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

WSSession::WSSession(Options opts, bool tls, const Context& callerCtx)
    : opts_(std::move(opts)), work_(net::make_work_guard(ioc_)), conn_(makeWSConn(ioc_, tls)),
      timer_(ioc_), watchdog_(ioc_), closeGrace_(ioc_), keepAlive_(ioc_), runner_(callerCtx) {}

void WSSession::stopRequests() {
  runner_.stop();
}

std::thread WSSession::startIO() {
  return std::thread([self = shared_from_this()] {
    nameThisThread("tarn-ws-io");
    self->ioThread_ = std::this_thread::get_id();
    self->ioc_.run();
  });
}

// ---- connect phase ----

Status WSSession::dial(const DialTarget& t, std::chrono::milliseconds bound) {
  std::promise<Error> p;
  net::post(ioc_, [&] {
    if (aborted_ != Aborted::no)
      return p.set_value(Error{failureText({})});
    armDeadline(bound);
    conn_->asyncDial(t, [&](error_code ec, std::string detail, std::string relaySaid) {
      endPhase();
      p.set_value(ec ? Error{failureText(ec) + detail, std::move(relaySaid)} : Error{});
    });
  });
  Error err = p.get_future().get();
  if (!err.text.empty())
    return err;
  return Status::Ok();
}

Result<std::string> WSSession::readReply(std::chrono::milliseconds bound) {
  std::promise<std::optional<std::string>> p;
  std::string text;
  net::post(ioc_, [&] {
    if (aborted_ != Aborted::no)
      return p.set_value(failureText({}));
    armDeadline(bound);
    conn_->asyncRead(buf_, [&](error_code ec) {
      endPhase();
      if (ec)
        return p.set_value(failureText(ec));
      text = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      p.set_value(std::nullopt);
    });
  });
  if (auto err = p.get_future().get())
    return Error{*err};
  return text;
}

void WSSession::abortConnect(std::string why) {
  // Raw this: a posted handler only runs while the io thread, which owns a reference, runs.
  net::post(ioc_, [this, why = std::move(why)] {
    if (!connecting_)
      return;
    if (aborted_ == Aborted::no) {
      aborted_ = Aborted::cancelled;
      cancelledText_ = why;
    }
    conn_->abort();
  });
}

bool WSSession::goLive(const Context& tunnelCtx, std::chrono::milliseconds period) {
  std::promise<bool> p;
  net::post(ioc_, [&] {
    connecting_ = false;
    if (aborted_ != Aborted::no)
      return p.set_value(false);
    tunnelCtx_ = tunnelCtx;
    period_ = period;
    lastRx_ = Clock::now();
    conn_->onControl([this](bool isClose) { onControl(isClose); });
    readNext();
    watchLink();
    p.set_value(true);
  });
  return p.get_future().get();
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

Status WSSession::send(std::string msg) {
  return enqueue(std::move(msg)).status;
}

Status WSSession::sendAndWait(std::string msg) {
  Queued q = enqueue(std::move(msg));
  if (!q.status)
    return q.status;
  MutexLock lk(writeMu_);
  writeRoom_.wait(
      lk, [&]() TARN_REQUIRES(writeMu_) { return written_ >= q.seq || writeError_ || closed_; });
  if (written_ >= q.seq)
    return Status::Ok();
  return Error{writeError_ ? *writeError_ : std::string(kClosedConnection)};
}

WSSession::Queued WSSession::enqueue(std::string msg) {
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
    net::post(ioc_, [self = shared_from_this()] { self->writeNext(); });
  }
  return {Status::Ok(), seq};
}

void WSSession::writeNext() {
  assert(onIo());
  {
    MutexLock lk(writeMu_);
    if (writeQueue_.empty()) {
      writing_ = false;
      return;
    }
    current_ = std::move(writeQueue_.front());
    writeQueue_.pop_front();
  }
  conn_->asyncWrite(current_, [self = shared_from_this()](error_code ec) {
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

void WSSession::startKeepAlive(std::chrono::milliseconds period) {
  net::post(ioc_, [self = shared_from_this(), period] { self->keepAliveAfter(period); });
}

// A timer on the io thread rather than a thread that sleeps; it ends with the tunnel's
// context or the connection.
void WSSession::keepAliveAfter(std::chrono::milliseconds period) {
  assert(onIo());
  keepAlive_.expires_after(period);
  keepAlive_.async_wait([self = shared_from_this(), period](error_code ec) {
    if (ec || self->tunnelCtx_.cancelled() || self->closed())
      return;
    (void)self->send(wsPingMessage(nowUnixMs())); // a lost ping is not worth a report
    self->keepAliveAfter(period);
  });
}

void WSSession::close() {
  {
    MutexLock lk(writeMu_);
    closed_ = true;
    writeRoom_.notifyAll();
  }
  net::post(ioc_, [this] {
    keepAlive_.cancel();
    watchdog_.cancel();
    closeGrace_.cancel();
    conn_->abort();
  });
  work_.reset();
}

// ---- io thread ----

// The deadline of a step fires only while that step is pending.
void WSSession::armDeadline(std::chrono::milliseconds bound) {
  unsigned phase = phase_;
  timer_.expires_after(bound);
  timer_.async_wait([this, phase](error_code ec) {
    if (ec || phase != phase_)
      return;
    if (aborted_ == Aborted::no)
      aborted_ = Aborted::timeout;
    conn_->abort();
  });
}

void WSSession::endPhase() {
  ++phase_;
  timer_.cancel();
}

// A step ended by our own abort reports why it was aborted.
std::string WSSession::failureText(error_code ec) const {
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
void WSSession::readNext() {
  assert(onIo());
  conn_->asyncRead(buf_, [self = shared_from_this()](error_code ec) { self->onRead(ec); });
}

// Every frame from the relay, control frames included, shows the link alive.
void WSSession::onControl(bool isClose) {
  lastRx_ = Clock::now();
  if (!isClose || relayClose_)
    return;
  relayClose_ = conn_->closeReason();
  closeGrace_.expires_after(kCloseGrace);
  closeGrace_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec)
      self->conn_->abort();
  });
}

// Pings an idle link, and drops one that has been silent for too long, so the pending read
// fails and the loss is reported.
void WSSession::watchLink() {
  assert(onIo());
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
    conn_->asyncPing([self = shared_from_this()](error_code) { self->pinging_ = false; });
  }
  auto next = std::min(std::max(lastRx_, lastPing_) + period_, lastRx_ + lostAfter);
  watchdog_.expires_at(next);
  watchdog_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && !self->closed())
      self->watchLink();
  });
}

void WSSession::onRead(error_code ec) {
  assert(onIo());
  if (ec)
    return readEnded(ec);
  lastRx_ = Clock::now();
  // Parsed where it was read: the message is not copied out of the read buffer first.
  auto msg = decodeWSSessionMessage(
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

void WSSession::readOrPause() {
  assert(onIo());
  {
    MutexLock lk(writeMu_);
    readPaused_ = queuedBytes_ > kSendHighWater;
  }
  if (!readPaused_)
    readNext();
}

void WSSession::readEnded(error_code ec) {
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
