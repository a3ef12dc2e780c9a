#include "relay/http_server.h"

#include <atomic>
#include <future>
#include <optional>

#include "base/base.h"

namespace tarn::relay {
namespace detail {

constexpr std::size_t kReadChunk = 64 * 1024; // the most one read step takes

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket sock, HttpServer* server)
      : stream_(std::move(sock)), cfg_(server->cfg_), handler_(server->handler_),
        upgrade_(server->upgrade_) {
    // An answer written in several steps must not hold its last bytes back until the peer's
    // delayed acknowledgement (Nagle).
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    // A read step takes at most the buffer's free capacity, 512 bytes when left alone: a large
    // body would then arrive in thousands of steps, each a trip through the strand.
    buffer_.reserve(kReadChunk);
  }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(true); });
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  /// Runs on the strand.
  void send(HttpResponse res, std::function<void()> failed) {
    if (closed_) {
      if (failed)
        failed();
      return;
    }
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    auto msg = std::make_shared<HttpResponse>(std::move(res));
    stream_.expires_after(cfg_.ioTimeout);
    bhttp::async_write(stream_, *msg,
                       [self = shared_from_this(), msg,
                        failed = std::move(failed)](beast::error_code ec, std::size_t) {
                         if (ec && failed)
                           failed();
                         if (!ec && self->lingering_)
                           return self->lingerThenClose();
                         if (ec || !msg->keep_alive())
                           return self->close();
                         self->read(false);
                       });
  }

  /// Runs on the strand.
  void close() {
    if (closed_)
      return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

private:
  /// Closing with unread bytes would reset the connection and could destroy the answer
  /// before the peer reads it: end our side, drain for a moment, then close.
  void lingerThenClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::milliseconds(500)); // a bound on the whole drain
    drain();
  }
  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec)
                                return self->close();
                              self->drain();
                            });
  }

  void read(bool first) {
    if (closed_)
      return;
    parser_.emplace();
    parser_->body_limit(cfg_.bodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(cfg_.headerLimit));
    // A kept-alive connection may wait a while for its next request; a started one may not.
    stream_.expires_after(first ? cfg_.ioTimeout : cfg_.idleTimeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      keepAlive_ = false;
      stream_.expires_never();
      return send(errorResponse(413, "request body too large"), nullptr);
    }
    if (ec == bhttp::error::header_limit) {
      if (cfg_.log) {
        beast::error_code ignored;
        const auto peer = stream_.socket().remote_endpoint(ignored);
        cfg_.log("refused a request head over " + std::to_string(cfg_.headerLimit) +
                 " bytes from " + peer.address().to_string() + " -> 431");
      }
      keepAlive_ = false;
      lingering_ = true; // the rest of the head may still be on its way
      stream_.expires_never();
      return send(errorResponse(431, "request header fields too large"), nullptr);
    }
    if (ec)
      return close();
    HttpRequest req = parser_->release();
    parser_.reset();
    if (upgrade_ && beast::websocket::is_upgrade(req)) {
      stream_.expires_never();
      closed_ = true; // the upgrade handler owns the stream now
      return upgrade_(std::move(stream_), std::move(req));
    }
    keepAlive_ = req.keep_alive();
    stream_.expires_never(); // the answer may take a while (long poll, relayed request)
    Responder reply(shared_from_this());
    try {
      handler_(req, reply);
    } catch (const std::exception&) {
      // A fault of ours must not end the process and every session with it: this request
      // fails, the listener stays (an answer already sent makes this one a no-op).
      reply(errorResponse(500, "internal error", req.version()));
    }
  }

  beast::tcp_stream stream_;
  const HttpServerConfig cfg_;
  const Handler handler_;
  const UpgradeHandler upgrade_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keepAlive_ = true;
  bool lingering_ = false; // the answer is a refusal sent before the request was read
  bool closed_ = false;    // strand only
};

} // namespace detail

struct Responder::State {
  explicit State(std::shared_ptr<detail::Connection> c)
      : conn(c), exec(c->executor()), hold(std::move(c)) {}

  const std::weak_ptr<detail::Connection> conn;
  const asio::any_io_executor exec;
  std::atomic<bool> used{false};
  Mutex mu;
  // Keeps the connection until the answer is sent.
  std::shared_ptr<detail::Connection> hold TARN_GUARDED_BY(mu);
};

Responder::Responder(std::shared_ptr<detail::Connection> conn)
    : state_(std::make_shared<State>(std::move(conn))) {}

void Responder::operator()(HttpResponse res) const {
  send(std::move(res), nullptr);
}

void Responder::send(HttpResponse res, std::function<void()> failed) const {
  if (state_->used.exchange(true))
    return;
  std::shared_ptr<detail::Connection> c;
  {
    MutexLock lock(state_->mu);
    c = std::move(state_->hold);
  }
  if (!c) {
    if (failed)
      failed();
    return;
  }
  asio::post(c->executor(), [c, r = std::move(res), f = std::move(failed)]() mutable {
    c->send(std::move(r), std::move(f));
  });
}

asio::any_io_executor Responder::executor() const {
  return state_->exec;
}

HttpServer::HttpServer(asio::io_context& io, HttpServerConfig cfg, Handler handler,
                       ContextPicker connections)
    : io_(io), pick_(std::move(connections)), cfg_(std::move(cfg)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  stop();
}

Result<unsigned short> HttpServer::start() {
  beast::error_code ec;
  auto addr = asio::ip::make_address(cfg_.address, ec);
  if (ec)
    return Error{"bad listen address \"" + cfg_.address + "\": " + ec.message()};
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(io_));
  const tcp::endpoint ep(addr, port_ ? port_ : cfg_.port);
  acc->open(ep.protocol(), ec);
  if (!ec)
    acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acc->bind(ep, ec);
  if (!ec)
    acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error{"listen on " + cfg_.address + ":" + std::to_string(ep.port()) + ": " +
                 ec.message()};
  port_ = acc->local_endpoint().port();
  acceptor_ = acc;
  accept(acc);
  return port_;
}

void HttpServer::accept(std::shared_ptr<tcp::acceptor> acc) {
  asio::io_context& home = pick_ ? pick_() : io_;
  acc->async_accept(asio::make_strand(home), [this, acc](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acc->is_open())
      return;
    if (!ec) {
      auto c = std::make_shared<detail::Connection>(std::move(sock), this);
      track(c);
      c->start();
    }
    accept(acc);
  });
}

void HttpServer::track(const std::shared_ptr<detail::Connection>& c) {
  MutexLock lock(mu_);
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  conns_.push_back(c);
}

void HttpServer::stop() {
  if (auto acc = std::exchange(acceptor_, nullptr)) {
    // Closed on its own strand: an accept may be pending there.
    std::promise<void> closed;
    auto fut = closed.get_future();
    asio::dispatch(acc->get_executor(), [acc, &closed] {
      beast::error_code ec;
      acc->close(ec);
      closed.set_value();
    });
    if (!io_.stopped())
      fut.wait_for(std::chrono::seconds(2));
  }
  std::vector<std::weak_ptr<detail::Connection>> conns;
  {
    MutexLock lock(mu_);
    conns.swap(conns_);
  }
  for (auto& w : conns)
    if (auto c = w.lock())
      asio::post(c->executor(), [c] { c->close(); });
}

HttpResponse jsonResponse(unsigned status, std::string body, unsigned version) {
  HttpResponse res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

HttpResponse errorResponse(unsigned status, const std::string& message, unsigned version) {
  json::Writer w;
  w.beginObject().key("error").string(message).endObject();
  return jsonResponse(status, w.take(), version);
}

} // namespace tarn::relay
