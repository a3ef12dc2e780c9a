#include "transport/ws_transport.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "transport/ws_messages.h"
#include "transport/request_runner.h"

namespace tarn::transport::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr std::string_view kWSPath = "/api/v1/tunnels/ws";
constexpr std::string_view kUnexpectedReply = "unexpected ws register response: ";
constexpr std::string_view kRelayErrorPrefix = "[WS error] ";
constexpr std::string_view kTransportName = "websocket";

std::string wsURL(std::string_view serverURL) {
  std::string u(serverURL);
  if (auto i = u.find("https://"); i != std::string::npos)
    u.replace(i, 8, "wss://");
  if (auto i = u.find("http://"); i != std::string::npos)
    u.replace(i, 7, "ws://");
  return u + std::string(kWSPath);
}

namespace {

constexpr std::size_t kWriteBufferBytes = 64 * 1024;
/// The largest relay message read: a relayed request carries at most 16 MiB of body, which is
/// under 22 MiB in base64, plus its headers. A larger message ends the read instead of
/// growing the buffer without bound.
constexpr std::size_t kMaxMessage = 48u << 20;
constexpr std::size_t kDeclineBodyShown = 256;

struct DialTarget {
  bool tls = false;
  std::string host; // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
  std::string authorization;
};

Result<DialTarget> parseDialTarget(const std::string& url, const std::string& apiKey) {
  auto u = boost::urls::parse_uri(url);
  if (!u)
    return Error{"malformed ws or wss URL \"" + url + "\": " + u.error().message()};
  DialTarget t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() != "ws") {
    return Error{"malformed ws or wss URL \"" + url + "\": scheme must be ws or wss"};
  }
  t.host = std::string(u->host_address());
  if (t.host.empty())
    return Error{"malformed ws or wss URL \"" + url + "\": no host"};
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.target = std::string(u->encoded_path());
  if (t.target.empty())
    t.target = "/";
  if (u->has_query())
    t.target += "?" + std::string(u->encoded_query());
  t.authorization = "Bearer " + apiKey;
  return t;
}

/// The WebSocket stream, plain or over TLS. Every member runs on the io thread only.
class WSConn {
public:
  using Done = std::function<void(error_code, std::string detail)>;
  using IoDone = std::function<void(error_code)>;

  virtual ~WSConn() = default;
  /// Lookup, TCP, TLS and the upgrade; `detail` amends the error (the declined status).
  virtual void asyncDial(const DialTarget& t, Done done) = 0;
  virtual void asyncRead(beast::flat_buffer& buf, IoDone done) = 0;
  virtual void asyncWrite(const std::string& msg, IoDone done) = 0;
  /// A ping control frame; at most one at a time.
  virtual void asyncPing(IoDone done) = 0;
  /// `fn(isClose)` for every control frame the relay sends, while a read is pending.
  virtual void onControl(std::function<void(bool isClose)> fn) = 0;
  /// Ends pending operations at once: no closing handshake.
  virtual void abort() = 0;
  virtual websocket::close_reason closeReason() const = 0;
};

template <bool kTLS> class WSConnImpl final : public WSConn {
  using Next = std::conditional_t<kTLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
  explicit WSConnImpl(net::io_context& ioc) : resolver_(ioc), ws_(makeStream(ioc)) {}

  void asyncDial(const DialTarget& t, Done done) override {
    t_ = t;
    done_ = std::move(done);
    // Our own deadlines bound the dial; the stream's timers stay off, and there is no
    // per-message compression (off by default), no subprotocol; messages are bounded.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(
        websocket::stream_base::decorator([auth = t_.authorization](websocket::request_type& req) {
          req.set(http::field::authorization, auth);
        }));
    ws_.read_message_max(kMaxMessage);
    // Our frames are masked through this buffer, one write per fill: at the default 4 KiB a
    // large answer takes hundreds of writes and as many frames for the relay to read.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    resolver_.async_resolve(t_.host, t_.port, [this](error_code ec, tcp::resolver::results_type r) {
      if (ec)
        return done_(ec, "");
      beast::get_lowest_layer(ws_).async_connect(r, [this](error_code ec2, const tcp::endpoint&) {
        if (ec2)
          return done_(ec2, "");
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        secure();
      });
    });
  }

  void asyncRead(beast::flat_buffer& buf, IoDone done) override {
    ws_.async_read(buf, [d = std::move(done)](error_code ec, std::size_t) { d(ec); });
  }

  void asyncWrite(const std::string& msg, IoDone done) override {
    ws_.text(true);
    ws_.async_write(net::buffer(msg), [d = std::move(done)](error_code ec, std::size_t) { d(ec); });
  }

  void asyncPing(IoDone done) override {
    ws_.async_ping({}, [d = std::move(done)](error_code ec) { d(ec); });
  }

  void onControl(std::function<void(bool)> fn) override {
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      fn(kind == websocket::frame_type::close);
    });
  }

  void abort() override {
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  websocket::close_reason closeReason() const override { return ws_.reason(); }

private:
  static websocket::stream<Next> makeStream(net::io_context& ioc) {
    if constexpr (kTLS) {
      return websocket::stream<Next>(ioc, tlsContext());
    } else {
      return websocket::stream<Next>(ioc);
    }
  }

  // The system's trusted roots, peer verification on; shared by all connections.
  static ssl::context& tlsContext() {
    static ssl::context ctx = [] {
      ssl::context c(ssl::context::tls_client);
      error_code ec;
      c.set_default_verify_paths(ec);
      c.set_verify_mode(ssl::verify_peer);
      return c;
    }();
    return ctx;
  }

  void secure() {
    if constexpr (kTLS) {
      SSL* ssl = ws_.next_layer().native_handle();
      error_code ec;
      (void)net::ip::make_address(t_.host, ec); // only whether the host is an IP literal
      if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t_.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, t_.host.c_str());
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(t_.host));
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this](error_code ec2) {
        if (ec2)
          return done_(ec2, "");
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_.async_handshake(res_, t_.hostHeader, t_.target, [this](error_code ec) {
      std::string detail;
      if (ec == websocket::error::upgrade_declined) {
        detail = " (status " + std::to_string(res_.result_int()) + ")";
        // A refused key is worth its reason: it tells the cascade, and a reconnect, that
        // trying again is useless. Other refusals keep to the status (a 404 page saying "not
        // found" must not stop the fall-back to long polling).
        if (res_.result_int() == 401 && !res_.body().empty())
          detail += ": " + res_.body().substr(0, kDeclineBodyShown);
      }
      done_(ec, detail);
    });
  }

  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  websocket::response_type res_;
  DialTarget t_;
  Done done_;
};

std::string timeoutText() {
  return error_code(beast::error::timeout).message();
}

std::int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// What the tunnel's tasks share. The io thread runs every network operation; the other
/// threads hand theirs over and wait.
class WSSession : public std::enable_shared_from_this<WSSession> {
public:
  WSSession(Options opts, bool tls, const Context& callerCtx)
      : opts_(std::move(opts)), work_(net::make_work_guard(ioc_)), timer_(ioc_), watchdog_(ioc_),
        closeGrace_(ioc_), runner_(callerCtx) {
    if (tls) {
      conn_ = std::make_unique<WSConnImpl<true>>(ioc_);
    } else {
      conn_ = std::make_unique<WSConnImpl<false>>(ioc_);
    }
  }

  std::thread startIO() {
    return std::thread([self = shared_from_this()] { self->ioc_.run(); });
  }

  // --- connect phase: the caller's thread waits on each step ---

  Status dial(const DialTarget& t, std::chrono::milliseconds bound) {
    std::promise<std::string> p;
    net::post(ioc_, [&] {
      if (aborted_ != Aborted::no)
        return p.set_value(failureText({}));
      armDeadline(bound);
      conn_->asyncDial(t, [&](error_code ec, std::string detail) {
        endPhase();
        p.set_value(ec ? failureText(ec) + detail : std::string());
      });
    });
    std::string err = p.get_future().get();
    if (!err.empty())
      return Error{err};
    return Status::Ok();
  }

  Result<std::string> readReply(std::chrono::milliseconds bound) {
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

  /// From the caller's cancel hook, on any thread: ends the pending connect step.
  void abortConnect(std::string why) {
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

  /// Ends the connect phase: false when an abort came first, else the reader and the
  /// link watch start, pinging an idle link every `period`.
  bool goLive(const Context& tunnelCtx, std::chrono::milliseconds period) {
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

  // --- open phase ---

  /// The send operation: one message per write, one writer at a time.
  Status send(std::string msg) {
    MutexLock lk(writeMu_); // held for exactly this message
    // Holding work keeps the io thread running until this write completes (see close()).
    auto work = net::make_work_guard(ioc_);
    if (closed_.load())
      return Error{"use of closed network connection"};
    std::promise<error_code> p;
    net::post(ioc_, [&] { conn_->asyncWrite(msg, [&](error_code ec) { p.set_value(ec); }); });
    error_code ec = p.get_future().get();
    if (ec)
      return Error{ec.message()};
    return Status::Ok();
  }

  void keepAlive(const Context& tunnelCtx, std::chrono::milliseconds period) {
    while (!tunnelCtx.waitFor(period)) {
      (void)send(wsPingMessage(nowUnixMs())); // a lost ping is not worth a report
    }
  }

  /// Lets the forwards in flight finish within the grace (their sends fail), then joins.
  void stopRequests() { runner_.stop(); }

  /// Drops the connection without a closing handshake; the io thread ends once the
  /// pending operations have failed.
  void close() {
    closed_.store(true);
    net::post(ioc_, [this] {
      watchdog_.cancel();
      closeGrace_.cancel();
      conn_->abort();
    });
    work_.reset();
  }

private:
  enum class Aborted { no, timeout, cancelled };
  using Clock = std::chrono::steady_clock;
  // After the relay's close frame, how long our answer may take before the connection is
  // dropped: a relay that keeps TCP open must not keep the session looking alive.
  static constexpr std::chrono::milliseconds kCloseGrace{200};

  // io thread. The deadline of a step fires only while that step is pending.
  void armDeadline(std::chrono::milliseconds bound) {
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

  void endPhase() {
    ++phase_;
    timer_.cancel();
  }

  // io thread. A step ended by our own abort reports why it was aborted.
  std::string failureText(error_code ec) const {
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

  // io thread: the one reader.
  void readNext() {
    conn_->asyncRead(buf_, [self = shared_from_this()](error_code ec) { self->onRead(ec); });
  }

  // io thread. Every frame from the relay, control frames included, shows the link alive.
  void onControl(bool isClose) {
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

  // io thread: pings an idle link, and drops one that has been silent for too long, so the
  // pending read fails and the loss is reported.
  void watchLink() {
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
      if (!ec && !self->closed_.load())
        self->watchLink();
    });
  }

  void onRead(error_code ec) {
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
        // Raw this: the runner is stopped, its tasks joined, before the session goes.
        runner_.submit([this, m = std::move(msg.value())](const Context& ctx) mutable {
          ForwardResult res = opts_.OnRequest(ctx, wsIncomingRequest(std::move(m)));
          (void)send(wsResponseMessage(res)); // the reader reports a lost connection
        });
      }
    }
    readNext();
  }

  void readEnded(error_code ec) {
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

  const Options opts_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<WSConn> conn_;
  net::steady_timer timer_;
  net::steady_timer watchdog_;    // the link watch
  net::steady_timer closeGrace_; // after the relay's close frame
  RequestRunner runner_;

  // io thread only.
  beast::flat_buffer buf_;
  unsigned phase_ = 0;
  bool connecting_ = true;
  Aborted aborted_ = Aborted::no;
  std::string cancelledText_;
  Context tunnelCtx_ = Context::Background();
  std::chrono::milliseconds period_{0};
  Clock::time_point lastRx_{};   // last frame from the relay
  Clock::time_point lastPing_{}; // last ping control frame we sent
  bool pinging_ = false;
  bool linkLost_ = false;
  std::optional<websocket::close_reason> relayClose_;

  Mutex writeMu_; // the connection's write lock: one message at a time
  std::atomic<bool> closed_{false};
};

class wsTransport final : public ActiveTransport {
public:
  wsTransport(std::shared_ptr<WSSession> s, std::thread io, Context ctx, SessionInfo info)
      : s_(std::move(s)), io_(std::move(io)), ctx_(std::move(ctx)), session_(std::move(info)) {}

  ~wsTransport() override {
    (void)Close();
    joinAll(); // when Close ran on the io thread, it left the joins to us
  }

  void startKeepAlive(std::chrono::milliseconds period) {
    keepAlive_ = std::thread([s = s_, ctx = ctx_, period] { s->keepAlive(ctx, period); });
  }

  Status Close() override {
    std::call_once(once_, [this] {
      ctx_.cancel(); // first: the keep-alive ends and the reader stays quiet
      s_->close();
    });
    // A callback that closes from the io thread cannot wait for that thread, nor for a
    // send that needs it: the destructor joins them instead.
    if (io_.get_id() != std::this_thread::get_id())
      joinAll();
    return Status::Ok();
  }

  SessionInfo Session() const override { return session_; }

private:
  void joinAll() {
    MutexLock lk(joinMu_);
    if (keepAlive_.joinable())
      keepAlive_.join();
    s_->stopRequests(); // their sends need the io thread: before it is joined
    if (io_.joinable())
      io_.join();
  }

  Mutex joinMu_; // Close and the destructor may both join
  std::shared_ptr<WSSession> s_;
  std::thread io_;
  std::thread keepAlive_;
  Context ctx_; // the tunnel's own; cancel() is its cancel function
  const SessionInfo session_;
  std::once_flag once_;
};

} // namespace

Result<TransportPtr> connectWSWith(const Context& ctx, Options opts, const WSTimings& timings) {
  std::string url = wsURL(opts.ServerURL);
  auto target = parseDialTarget(url, opts.APIKey);
  if (!target)
    return target.error();

  std::string registration = wsRegisterMessage(opts);
  auto s = std::make_shared<WSSession>(std::move(opts), target->tls, ctx);
  std::thread io = s->startIO();
  auto fail = [&](Error e) -> Result<TransportPtr> {
    s->close();
    io.join();
    return e;
  };

  CancelRegistration hook = ctx.onCancel([&s, &ctx] { s->abortConnect(ctx.err()); });
  if (Status st = s->dial(*target, timings.handshake); !st)
    return fail(st.error());
  if (Status st = s->send(std::move(registration)); !st)
    return fail(st.error());
  auto text = s->readReply(timings.registerReply);
  if (!text)
    return fail(text.error());
  auto reply = decodeWSRegisterReply(*text);
  if (!reply)
    return fail(reply.error());
  if (reply->type == "error")
    return fail(Error{reply->message});
  if (reply->type != "registered")
    return fail(Error{std::string(kUnexpectedReply) + reply->type});

  hook.reset();
  Context tunnelCtx = Context::WithCancel(ctx);
  if (!s->goLive(tunnelCtx, timings.keepAlive))
    return fail(Error{ctx.err().empty() ? "context canceled" : ctx.err()});

  SessionInfo info = reply->session;
  info.Transport = std::string(kTransportName);
  auto t = std::make_unique<wsTransport>(s, std::move(io), tunnelCtx, std::move(info));
  t->startKeepAlive(timings.keepAlive);
  return TransportPtr(std::move(t));
}

} // namespace tarn::transport::detail

namespace tarn::transport {

Result<TransportPtr> connectWS(const Context& ctx, Options opts) {
  return detail::connectWSWith(ctx, std::move(opts), detail::WSTimings{});
}

} // namespace tarn::transport
