// One HTTP/2 connection and its I/O thread. The thread owns the nghttp2 session; other
// threads hand it work through post(), which wakes it through an eventfd.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <cassert>

#include "grpc/detail.h"

namespace tarn::grpc::detail {

namespace {

// Received bytes are handed back to the server's flow-control window only when Recv takes
// the message, so a server can never make us buffer more than this per connection. It must
// hold one whole message of the largest size we accept, prefix included.
constexpr std::int32_t kWindow = 32 << 20;
static_assert(kWindow > static_cast<std::int32_t>(kMaxReceiveMessageSize + 5));
// Output taken from the session before it is written; more stays queued inside nghttp2.
constexpr std::size_t kOutChunk = 256 << 10;
// How long Close waits for queued frames (a cancel) to leave before the socket closes.
constexpr auto kStopFlush = std::chrono::seconds(1);

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

} // namespace

void StreamState::dropQueued() {
  MutexLock lk(mu);
  outq.clear();
  outOff = 0;
  queued = 0;
}

void StreamState::finish(std::string text) {
  MutexLock lk(mu);
  if (!final)
    final = std::move(text);
  cv.notifyAll();
  sentCv.notifyAll();
}

Connection::Connection(std::unique_ptr<Socket> sock, std::string scheme, std::string authority,
                       KeepAlive keepAlive)
    : sock_(std::move(sock)), scheme_(std::move(scheme)), authority_(std::move(authority)),
      keepAlive_(keepAlive) {
  inbuf_.resize(32 << 10);
  if (keepAlive_.userTimeout.count() > 0) {
    const unsigned ms = static_cast<unsigned>(keepAlive_.userTimeout.count());
    ::setsockopt(sock_->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
}

std::shared_ptr<Connection> Connection::start(std::unique_ptr<Socket> sock, std::string scheme,
                                              std::string authority, KeepAlive keepAlive) {
  std::shared_ptr<Connection> c(
      new Connection(std::move(sock), std::move(scheme), std::move(authority), keepAlive));
  c->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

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

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(c->session_, NGHTTP2_FLAG_NONE, 0, kWindow);

  if (c->wakeFd_ < 0 || c->session_ == nullptr) {
    c->setEnd(Code::Internal, "cannot set up the connection");
    MutexLock lk(c->cmdMu_);
    c->stopped_ = true;
    return c; // unusable: every call on it fails with the text above
  }
  Connection* raw = c.get(); // the thread never owns the connection: ~Connection joins it
  c->thread_ = std::thread([raw] {
    nameThisThread("tarn-grpc-io");
    raw->run();
  });
  return c;
}

Connection::~Connection() {
  stop();
  if (session_ != nullptr)
    nghttp2_session_del(session_);
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
}

bool Connection::post(std::function<void()> fn) {
  bool wake = false;
  {
    MutexLock lk(cmdMu_);
    if (stopped_)
      return false;
    // A thread that is not waiting in poll looks at the queue before it does.
    wake = sleeping_;
    sleeping_ = false;
    cmds_.push_back(std::move(fn));
  }
  if (wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  return true;
}

bool Connection::usable() const {
  MutexLock lk(cmdMu_);
  return !stopped_ && !stopRequested_ && !draining_;
}

std::string Connection::endText() const {
  MutexLock lk(cmdMu_);
  return end_ ? *end_ : statusText(Code::Unavailable, "connection closed");
}

void Connection::stop() {
  {
    MutexLock lk(cmdMu_);
    stopRequested_ = true;
  }
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  MutexLock lk(joinMu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void Connection::setEnd(Code code, std::string message) {
  if (goaway_)
    message += ", received prior goaway: code: " + h2ErrorName(goawayCode_);
  MutexLock lk(cmdMu_);
  if (!end_)
    end_ = statusText(code, message);
}

void Connection::runCommands() {
  std::vector<std::function<void()>> cmds;
  {
    MutexLock lk(cmdMu_);
    cmds.swap(cmds_);
  }
  for (auto& fn : cmds)
    fn();
}

void Connection::run() {
  ioThread_ = std::this_thread::get_id();
  for (;;) {
    runCommands();
    bool stopping;
    {
      MutexLock lk(cmdMu_);
      stopping = stopRequested_;
    }
    if (stopping) {
      // Let queued frames (a cancel above all) reach the server before the socket closes.
      auto until = Context::Clock::now() + kStopFlush;
      while (flushOutput() && outOff_ < outbuf_.size()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now());
        if (left.count() <= 0)
          break;
        pollfd p{sock_->fd(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
          break;
      }
      setEnd(Code::Canceled, "grpc: the client connection is closing");
      sock_->shutdownGracefully();
      break;
    }
    int wait = -1;
    if (!checkAlive(wait))
      break;
    runTicks(wait);
    if (!flushOutput())
      break;
    bool pendingOut = outOff_ < outbuf_.size();
    if (!pendingOut && nghttp2_session_want_read(session_) == 0 &&
        nghttp2_session_want_write(session_) == 0) {
      if (goaway_)
        setEnd(Code::Unavailable, "the connection is draining");
      else
        setEnd(Code::Internal, "http2: the connection was terminated after a protocol error");
      break;
    }
    short events = POLLIN;
    if (pendingOut)
      events |= POLLOUT;
    pollfd fds[2] = {{sock_->fd(), events, 0}, {wakeFd_, POLLIN, 0}};
    bool queued;
    {
      MutexLock lk(cmdMu_);
      queued = !cmds_.empty(); // posted since they were last run: look, but do not sleep
      sleeping_ = !queued;
    }
    int rv = ::poll(fds, 2, queued || sock_->hasPending() ? 0 : wait);
    {
      MutexLock lk(cmdMu_);
      sleeping_ = false;
    }
    if (rv < 0 && errno != EINTR) {
      setEnd(Code::Internal, std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || sock_->hasPending()) {
      if (!readInput())
        break;
    }
  }
  teardown();
}

bool Connection::checkAlive(int& wait) {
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
  auto ms = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
  wait = static_cast<int>(std::clamp<long long>(ms, 1, 60000));
  return true;
}

bool Connection::flushOutput() {
  for (;;) {
    while (outbuf_.size() - outOff_ < kOutChunk) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        setEnd(Code::Internal, std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        return false;
      }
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
    outOff_ += r.n;
    if (outOff_ == outbuf_.size()) {
      outbuf_.clear();
      outOff_ = 0;
    }
  }
}

bool Connection::readInput() {
  // A bounded number of reads per wake-up, so our own output keeps moving.
  for (int i = 0; i < 8; ++i) {
    auto r = sock_->read(inbuf_.data(), inbuf_.size());
    if (r.kind == IoOutcome::WouldBlock)
      return true;
    if (r.kind == IoOutcome::Eof) {
      setEnd(Code::Unavailable, "error reading from server: EOF");
      return false;
    }
    if (r.kind == IoOutcome::Failed) {
      setEnd(Code::Unavailable, "error reading from server: " + r.error);
      return false;
    }
    lastInput_ = Context::Clock::now();
    ssize_t rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(inbuf_.data()), r.n);
    if (rv < 0) {
      setEnd(Code::Internal, std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    if (r.n < inbuf_.size() && !sock_->hasPending())
      return true; // drained for now: the next poll says when more comes, one read sooner
  }
  return true;
}

void Connection::teardown() {
  std::vector<std::function<void()>> cmds;
  {
    MutexLock lk(cmdMu_);
    stopped_ = true;
    draining_ = true;
    cmds.swap(cmds_);
  }
  dead_ = true;
  for (auto& fn : cmds)
    fn(); // each sees dead_ and only settles its call
  std::string text = endText();
  for (auto& [id, st] : streams_) {
    st->ioClosed = true;
    st->dropQueued();
    st->finish(text);
    ended(st);
  }
  streams_.clear();
  nghttp2_session_del(session_);
  session_ = nullptr;
  sock_.reset();
}

// ---- Work posted by the calls ----

void Connection::submit(const std::shared_ptr<StreamState>& st, const std::string& path,
                        const std::string& contentType) {
  if (dead_) {
    st->finish(endText());
    return;
  }
  nghttp2_nv nva[] = {
      header(":method", "POST"),
      header(":scheme", scheme_),
      header(":path", path),
      header(":authority", authority_),
      header("content-type", contentType),
      header("te", "trailers"),
  };
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = &Connection::readBody;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva, std::size(nva), &prd, st.get());
  if (id < 0) {
    st->finish(statusText(Code::Unavailable, std::string("http2: ") + nghttp2_strerror(id)));
    return;
  }
  st->id = id;
  streams_[id] = st;
  MutexLock lk(st->mu);
  st->opened = true;
  st->cv.notifyAll();
}

void Connection::resume(StreamState& st) {
  if (dead_ || st.ioClosed || st.id < 0)
    return;
  nghttp2_session_resume_data(session_, st.id);
}

void Connection::reset(StreamState& st) {
  if (dead_ || st.ioClosed || st.id < 0 || st.discard)
    return;
  st.discard = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
}

void Connection::consumeTaken(StreamState& st) {
  std::size_t n;
  {
    MutexLock lk(st.mu);
    n = st.toConsume;
    st.toConsume = 0;
  }
  consume(st, n);
}

void Connection::consume(StreamState& st, std::size_t n) {
  if (dead_ || st.ioClosed || st.id < 0)
    return;
  n = std::min(n, st.unconsumed);
  if (n == 0)
    return;
  st.unconsumed -= n;
  nghttp2_session_consume(session_, st.id, n);
}

// ---- Receiving ----

void Connection::fail(StreamState& st, Code code, std::string message) {
  st.finish(statusText(code, message));
  consume(st, st.unconsumed);
  reset(st);
}

void Connection::finishFromTrailers(StreamState& st) {
  auto it = st.headers.find("grpc-status");
  if (it == st.headers.end()) {
    st.finish(statusText(Code::Internal, "server closed the stream without sending trailers"));
  } else {
    const std::string& v = it->second;
    bool digits = !v.empty() && v.size() <= 9 &&
                  std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      st.finish(statusText(Code::Internal, "transport: malformed grpc-status: " + v));
    } else if (int code = std::stoi(v); code == 0) {
      if (st.inBody || st.prefixHave > 0)
        st.finish(statusText(Code::Internal, "unexpected EOF"));
      else
        st.finish(std::string(kEOF));
    } else {
      auto m = st.headers.find("grpc-message");
      st.finish(statusText(static_cast<Code>(code),
                           m == st.headers.end() ? "" : percentDecode(m->second)));
    }
  }
  // The server is done; release our half as well (we never half-close ourselves).
  if (!st.ioClosed && !st.discard) {
    st.discard = true;
    if (nghttp2_session_get_stream_local_close(session_, st.id) == 1)
      return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
  }
}

void Connection::onData(StreamState& st, const std::uint8_t* data, std::size_t len) {
  st.unconsumed += len;
  if (st.discard) {
    consume(st, len);
    return;
  }
  std::size_t i = 0;
  while (i < len) {
    if (!st.inBody) {
      std::size_t take = std::min<std::size_t>(5 - st.prefixHave, len - i);
      std::memcpy(st.prefix + st.prefixHave, data + i, take);
      st.prefixHave += take;
      i += take;
      if (st.prefixHave < 5)
        break;
      std::uint32_t n = (std::uint32_t{st.prefix[1]} << 24) | (std::uint32_t{st.prefix[2]} << 16) |
                        (std::uint32_t{st.prefix[3]} << 8) | std::uint32_t{st.prefix[4]};
      if (st.prefix[0] == 1) {
        // We never offer compression, so a compressed message cannot be read.
        fail(st, Code::Internal, "grpc: compressed flag set with identity or empty encoding");
        return;
      }
      if (st.prefix[0] != 0) {
        fail(st, Code::Internal,
             "grpc: received unexpected payload format " + std::to_string(st.prefix[0]));
        return;
      }
      if (n > kMaxReceiveMessageSize) {
        fail(st, Code::ResourceExhausted,
             "grpc: received message larger than max (" + std::to_string(n) + " vs. " +
                 std::to_string(kMaxReceiveMessageSize) + ")");
        return;
      }
      st.prefixHave = 0;
      st.inBody = true;
      st.bodyLen = n;
      st.body.clear();
      st.body.reserve(n);
    }
    std::size_t take = std::min(st.bodyLen - st.body.size(), len - i);
    st.body.append(reinterpret_cast<const char*>(data + i), take);
    i += take;
    if (st.body.size() == st.bodyLen) {
      st.inBody = false;
      onMessage(st, std::exchange(st.body, std::string()), st.bodyLen + 5);
    }
  }
}

void Connection::onMessage(StreamState& st, std::string bytes, std::size_t wire) {
  assert(onIoThread());
  MutexLock lk(st.mu);
  if (!st.deliver) {
    st.messages.push_back({std::move(bytes), wire});
    st.cv.notifyAll();
    return;
  }
  if (st.final)
    return; // ended (the handler may have cancelled it): nothing more is delivered
  if (!st.heldBack.empty() || st.queued > kSendHighWater) {
    st.heldBack.push_back({std::move(bytes), wire}); // in order behind those held already
    return;
  }
  // The window goes back once the handler has it, after this read: like Recv, in batches.
  const bool first = st.toConsume == 0;
  st.toConsume += wire;
  lk.unlock();
  if (first)
    if (auto it = streams_.find(st.id); it != streams_.end())
      post([this, ref = it->second] { consumeTaken(*ref); });
  st.deliver(std::move(bytes));
}

void Connection::deliverTo(const std::shared_ptr<StreamState>& st,
                           std::function<void(std::string)> fn) {
  std::deque<StreamState::Message> waiting;
  {
    MutexLock lk(st->mu);
    waiting.swap(st->messages);
  }
  if (dead_ || st->ioClosed) {
    // Those that arrived before the end still go first; the end reaches Recv and OnEnd.
    for (auto& m : waiting)
      fn(std::move(m.bytes));
    return;
  }
  st->deliver = std::move(fn);
  for (auto& m : waiting)
    onMessage(*st, std::move(m.bytes), m.wire);
}

void writePrefix(std::string& framed) {
  auto n = static_cast<std::uint32_t>(framed.size() - 5);
  framed[0] = '\0'; // not compressed
  framed[1] = static_cast<char>(n >> 24);
  framed[2] = static_cast<char>(n >> 16);
  framed[3] = static_cast<char>(n >> 8);
  framed[4] = static_cast<char>(n);
}

void Connection::whenEnded(const std::shared_ptr<StreamState>& st,
                           std::function<void(std::string)> fn) {
  assert(onIoThread());
  st->onEnd = std::move(fn);
  if (dead_ || st->ioClosed)
    ended(st);
}

void Connection::ended(const std::shared_ptr<StreamState>& st) {
  if (!st->onEnd)
    return;
  std::string text;
  {
    MutexLock lk(st->mu);
    text = st->final ? *st->final : endText();
  }
  auto fn = std::move(st->onEnd);
  st->onEnd = nullptr;
  fn(std::move(text));
}

void Connection::every(const std::shared_ptr<StreamState>& st, std::chrono::milliseconds period,
                       std::function<std::string()> make) {
  if (dead_ || period.count() <= 0)
    return;
  ticks_.push_back(Tick{st, period, Context::Clock::now() + period, std::move(make)});
}

void Connection::runTicks(int& wait) {
  assert(onIoThread());
  const auto now = Context::Clock::now();
  for (auto it = ticks_.begin(); it != ticks_.end();) {
    auto st = it->st.lock();
    bool ended = !st || st->ioClosed;
    if (!ended && now >= it->next) {
      std::string framed = it->make();
      if (framed.size() >= 5) {
        writePrefix(framed);
        MutexLock lk(st->mu);
        ended = st->final.has_value() || st->closeSend;
        if (!ended) {
          st->queued += framed.size();
          st->outq.push_back(std::move(framed));
        }
      }
      if (!ended)
        resume(*st);
      it->next = now + it->period;
    }
    if (ended) {
      it = ticks_.erase(it);
      continue;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(it->next - now).count();
    const int left = static_cast<int>(std::clamp<long long>(ms, 1, 60000));
    wait = wait < 0 ? left : std::min(wait, left);
    ++it;
  }
}

void Connection::resumeDelivery(StreamState& st) {
  assert(onIoThread());
  st.resumeQueued = false;
  std::deque<StreamState::Message> held;
  held.swap(st.heldBack);
  // onMessage holds back again, in order, should the queue climb past the mark meanwhile.
  for (auto& m : held)
    onMessage(st, std::move(m.bytes), m.wire);
}

void Connection::streamClosed(StreamState& st, std::uint32_t errorCode) {
  if (st.unconsumed > 0)
    nghttp2_session_consume_connection(session_, st.unconsumed);
  st.unconsumed = 0;
  st.ioClosed = true;
  st.dropQueued(); // what had not left by now never will
  if (goaway_ && errorCode == NGHTTP2_REFUSED_STREAM)
    st.finish(statusText(Code::Unavailable, "the connection is draining"));
  else
    st.finish(rstStreamText(errorCode)); // a no-op when the call already has its status
}

} // namespace tarn::grpc::detail
