// The inspector's HTTP server: one io_context thread, one Connection per accepted socket.
// Everything a Connection does runs on that thread; Record and Close come from others and
// reach connections only through State::mu_ and posted handlers.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "inspector/inspector.h"
#include "inspector/texts.h"

namespace tarn::inspector {

namespace detail {
extern const char kPageHtml[];
extern const std::size_t kPageHtmlSize;
} // namespace detail

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

/// An event as kept: immutable once recorded, its JSON encoded at most once, on first use.
/// Shared by the list, snapshots and stream queues, so a snapshot copies pointers only.
struct StoredEvent {
  explicit StoredEvent(CapturedEvent e) : ev(std::move(e)) {}
  const std::string& encoded() const {
    std::call_once(once_, [this] { json_ = EncodeEvent(ev); });
    return json_;
  }
  const CapturedEvent ev;

private:
  mutable std::once_flag once_;
  mutable std::string json_;
};
using EventPtr = std::shared_ptr<const StoredEvent>;

class Connection;

/// One open event stream's queue.
struct Subscriber {
  std::deque<EventPtr> pending; // guarded by State::mu_
  std::weak_ptr<Connection> conn;
};

struct State {
  State(int port, std::optional<Meta> meta, ServerOptions opts)
      : port_(port), meta_(std::move(meta)), opts_(opts) {}
  ~State();

  void record(EventPtr ev);
  std::string snapshot();
  void clear();
  void subscribe(const std::shared_ptr<Subscriber>& s);
  void unsubscribe(const std::shared_ptr<Subscriber>& s);

  void accept();
  void drainAll();      // io thread
  void beginShutdown(); // io thread
  void connectionOpened();
  void connectionClosed();

  const int port_;
  const std::optional<Meta> meta_; // set once, read without a lock
  const ServerOptions opts_;
  std::atomic<int> bound_port_{0};

  std::shared_mutex mu_;
  std::deque<EventPtr> events_;                          // guarded by mu_, newest first
  std::unordered_set<std::shared_ptr<Subscriber>> subs_; // guarded by mu_
  bool drain_posted_ = false; // guarded by mu_: a drainAll is queued on the io thread

  // The HTTP server's own bookkeeping for a graceful shutdown.
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  int live_ = 0; // guarded by live_mu_: accepted connections not yet destroyed

  // io thread only.
  bool shutting_down_ = false;
  std::unordered_set<Connection*> conns_;

  std::thread thread_;
  // Declared last so that its handlers (and the connections they own) are destroyed
  // while the members above still exist.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
};

// ---- events ----

std::string State::snapshot() {
  std::vector<EventPtr> copy;
  {
    std::shared_lock lock(mu_);
    copy.assign(events_.begin(), events_.end());
  }
  std::size_t size = 64;
  for (const auto& e : copy)
    size += e->encoded().size() + 1;
  json::Writer w;
  w.reserve(size);
  w.beginObject().key("events").beginArray();
  for (const auto& e : copy)
    w.raw(e->encoded());
  w.endArray().key("meta");
  if (meta_)
    w.stringMap(*meta_);
  else
    w.null();
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

void State::clear() {
  std::unique_lock lock(mu_);
  events_.clear();
}

void State::subscribe(const std::shared_ptr<Subscriber>& s) {
  std::unique_lock lock(mu_);
  subs_.insert(s);
}

void State::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::unique_lock lock(mu_);
  subs_.erase(s);
}

void State::connectionOpened() {
  std::lock_guard lock(live_mu_);
  ++live_;
}

void State::connectionClosed() {
  {
    std::lock_guard lock(live_mu_);
    --live_;
  }
  live_cv_.notify_all();
}

// ---- request checks ----

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

/// Splits "host[:port]" into a loopback name and its port (-1 when none). False when the
/// host is not one of the loopback names or the port is not a plain decimal number.
bool parseLoopbackAuthority(std::string_view authority, int& port) {
  std::string_view host = authority;
  std::string_view portText;
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
    if (portText.empty() || portText.size() > 5)
      return false;
  }
  if (!(iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]"))
    return false;
  port = -1;
  if (colon != std::string_view::npos && !portText.empty()) {
    port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9')
        return false;
      port = port * 10 + (c - '0');
    }
  }
  return true;
}

/// DNS rebinding defence: a page on another site that resolves its own name to 127.0.0.1
/// still sends its own name as Host.
bool hostAllowed(std::string_view host) {
  int port = 0;
  return parseLoopbackAuthority(host, port);
}

/// A cross-site form or fetch must not empty the list; the page's own POST carries our
/// origin. A request without Origin (curl, scripts) is not a browser cross-site request.
bool originAllowed(std::string_view origin, int ourPort) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme))
    return false;
  int port = 0;
  if (!parseLoopbackAuthority(origin.substr(scheme.size()), port))
    return false;
  return (port == -1 ? 80 : port) == ourPort;
}

// ---- connections ----

constexpr std::uint32_t kHeaderLimit = 64 * 1024 - 1;

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(State& st, tcp::socket sock) : st_(st), stream_(std::move(sock)) {
    st_.connectionOpened();
    st_.conns_.insert(this);
  }
  ~Connection() {
    if (sub_)
      st_.unsubscribe(sub_);
    st_.conns_.erase(this);
    st_.connectionClosed();
  }

  void start() { readRequest(); }

  /// Closes a connection that waits for a request (shutdown of idle connections).
  void closeIfIdle() {
    if (phase_ == Phase::Reading)
      closeSocket();
  }

  /// Writes every pending event in one gathered write, unless a write is already under
  /// way (its completion comes back here). The JSON is sent from the stored event, uncopied.
  void drain() {
    if (done_ || writing_)
      return;
    {
      std::unique_lock lock(st_.mu_);
      if (sub_->pending.empty())
        return;
      batch_.swap(sub_->pending); // both hold at most streamQueue events
    }
    constexpr std::string_view prefix = "data: ";
    constexpr std::string_view suffix = "\n\n";
    static constexpr std::string_view kChunkedTail = "\n\n\r\n";
    heads_.resize(batch_.size());
    bufs_.clear();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const std::string& json = batch_[i]->encoded();
      std::string& head = heads_[i];
      head.clear();
      if (chunked_) {
        char size[24];
        int n = std::snprintf(size, sizeof size, "%zx\r\n",
                              prefix.size() + json.size() + suffix.size());
        head.assign(size, static_cast<std::size_t>(n));
      }
      head.append(prefix);
      bufs_.push_back(asio::buffer(head));
      bufs_.push_back(asio::buffer(json));
      bufs_.push_back(asio::buffer(chunked_ ? kChunkedTail : suffix));
    }
    writing_ = true;
    asio::async_write(stream_.socket(), bufs_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->batch_.clear();
                        if (ec)
                          return self->closeSocket();
                        self->drain();
                      });
  }

private:
  enum class Phase { Reading, Responding, Streaming };

  void readRequest() {
    phase_ = Phase::Reading;
    if (st_.shutting_down_)
      return closeSocket();
    parser_.emplace();
    // Browsers send every localhost cookie, whichever port set it, so allow big headers;
    // below 64 KiB, because a longer single field makes the header container throw.
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(1024 * 1024);
    stream_.expires_after(st_.opts_.readHeaderTimeout);
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      head_ = std::string(kHeaderTooLarge);
      asio::async_write(stream_.socket(), asio::buffer(head_),
                        [self = shared_from_this()](beast::error_code e, std::size_t) {
                          if (e)
                            return self->closeSocket();
                          self->lingerThenClose();
                        });
      return;
    }
    if (ec)
      return closeSocket();
    // Only the header has a time limit; a body may take as long as it needs.
    stream_.expires_never();
    if (parser_->is_done())
      return handle();
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) {
                       if (e)
                         return self->closeSocket();
                       self->handle();
                     });
  }

  void handle() {
    phase_ = Phase::Responding;
    const auto& req = parser_->get();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    const std::string_view method = req.method_string();

    auto host = req.find(http::field::host);
    if (host == req.end() || !hostAllowed(host->value()))
      return respond(http::status::forbidden, kTextPlain, std::string(kForbiddenHost));

    if (path == "/api/requests")
      return respond(http::status::ok, kJSON, st_.snapshot());
    if (path == "/api/clear") {
      if (method != "POST")
        return respond(http::status::method_not_allowed, {}, {});
      auto origin = req.find(http::field::origin);
      if (origin != req.end() && !originAllowed(origin->value(), st_.bound_port_.load()))
        return respond(http::status::forbidden, kTextPlain, std::string(kForbiddenOrigin));
      st_.clear();
      return respond(http::status::ok, kJSON, std::string(kClearedBody));
    }
    if (path == "/events")
      return startStream();
    respond(http::status::ok, kTextHTML, std::string(kPageHtml, kPageHtmlSize));
  }

  void respond(http::status status, std::string_view contentType, std::string body) {
    const auto& req = parser_->get();
    res_ = {};
    res_.version(req.version());
    res_.result(status);
    if (!contentType.empty())
      res_.set(http::field::content_type, contentType);
    res_.keep_alive(req.keep_alive());
    const std::size_t length = body.size();
    if (req.method() != http::verb::head)
      res_.body() = std::move(body);
    res_.content_length(length);
    http::async_write(stream_, res_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->res_.keep_alive())
                          return self->closeSocket();
                        self->readRequest();
                      });
  }

  void startStream() {
    phase_ = Phase::Streaming;
    chunked_ = parser_->get().version() >= 11;
    sub_ = std::make_shared<Subscriber>();
    sub_->conn = weak_from_this();
    st_.subscribe(sub_);

    std::string head = "HTTP/1.1 200 OK\r\n"
                       "Content-Type: text/event-stream\r\n"
                       "Cache-Control: no-cache\r\n"
                       "Connection: keep-alive\r\n";
    if (chunked_)
      head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    constexpr std::string_view hello = ": connected\n\n";
    if (chunked_)
      head += "d\r\n" + std::string(hello) + "\r\n";
    else
      head += hello;
    head_ = std::move(head);
    writing_ = true;
    asio::async_write(stream_.socket(), asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec)
                          return self->closeSocket();
                        self->drain();
                      });
    watchForClose();
  }

  /// Closing with unread request bytes would reset the connection and could destroy the
  /// answer before the client reads it: end our side, drain for a moment, then close.
  void lingerThenClose() {
    if (!lingering_) {
      lingering_ = true;
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.expires_after(std::chrono::milliseconds(500)); // once: a bound on the whole drain
    }
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec)
                                return self->closeSocket();
                              self->lingerThenClose();
                            });
  }

  /// A stream ends when the browser goes away; a pending read is how we notice.
  void watchForClose() {
    stream_.socket().async_read_some(
        asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec)
            return self->closeSocket();
          self->watchForClose(); // anything sent on a stream is ignored
        });
  }

  void closeSocket() {
    if (done_)
      return;
    done_ = true;
    if (sub_)
      st_.unsubscribe(sub_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  State& st_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  Phase phase_ = Phase::Reading;
  bool done_ = false;
  bool lingering_ = false;
  // Streaming only.
  std::shared_ptr<Subscriber> sub_;
  bool chunked_ = true;
  bool writing_ = false;
  std::deque<EventPtr> batch_; // the events being written
  std::vector<std::string> heads_;
  std::vector<asio::const_buffer> bufs_;
  std::string head_; // the stream's head and greeting
  std::array<char, 512> scratch_{};
};

void State::record(EventPtr ev) {
  EventPtr evicted; // the oldest event falls off; freed after the lock is released
  std::unique_lock lock(mu_);
  events_.push_front(ev);
  while (events_.size() > opts_.maxKeep) {
    evicted = std::move(events_.back());
    events_.pop_back();
  }
  bool offered = false;
  for (const auto& s : subs_) {
    if (s->pending.size() >= opts_.streamQueue)
      continue; // this stream is behind: it alone loses the event
    s->pending.push_back(ev);
    offered = true;
  }
  // One wake-up for all streams, and none while one is already on its way.
  if (offered && !drain_posted_) {
    drain_posted_ = true;
    asio::post(ioc_, [this] { drainAll(); });
  }
}

void State::drainAll() {
  std::vector<std::shared_ptr<Connection>> ready;
  {
    std::unique_lock lock(mu_);
    drain_posted_ = false;
    for (const auto& s : subs_)
      if (!s->pending.empty())
        if (auto c = s->conn.lock())
          ready.push_back(std::move(c));
  }
  for (const auto& c : ready)
    c->drain();
}

void State::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (shutting_down_ || !acceptor_.is_open())
      return;
    if (!ec) {
      std::make_shared<Connection>(*this, std::move(sock))->start();
      return accept();
    }
    // Out of descriptors and the like: try again shortly rather than spin.
    auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) {
      if (!shutting_down_)
        accept();
    });
  });
}

void State::beginShutdown() {
  shutting_down_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  std::vector<Connection*> conns(conns_.begin(), conns_.end());
  for (Connection* c : conns)
    c->closeIfIdle();
}

State::~State() {
  ioc_.stop();
  if (thread_.joinable())
    thread_.join();
}

} // namespace detail

// ---- Server ----

std::shared_ptr<Server> Server::New(int port, std::optional<Meta> meta, ServerOptions opts) {
  return std::shared_ptr<Server>(
      new Server(std::make_shared<detail::State>(port, std::move(meta), opts)));
}

Server::~Server() = default;

void Server::Start() {
  auto& st = *state_;
  if (st.thread_.joinable())
    return;
  if (st.port_ < 0 || st.port_ > 65535)
    return;
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                                   static_cast<unsigned short>(st.port_));
  st.acceptor_.open(ep.protocol(), ec);
  if (!ec)
    st.acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    st.acceptor_.bind(ep, ec);
  if (!ec)
    st.acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Nothing is served and nothing is said: the session goes on without an inspector.
    st.acceptor_.close(ec);
    return;
  }
  st.bound_port_ = st.acceptor_.local_endpoint(ec).port();
  st.accept();
  st.thread_ = std::thread([&st] {
    // A handler that throws (allocation failure, a library's length check) must not end the
    // process: the connection it served is dropped and the server goes on.
    for (;;) {
      try {
        st.ioc_.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
}

void Server::Record(CapturedEvent event) {
  state_->record(std::make_shared<const detail::StoredEvent>(std::move(event)));
}

Status Server::Close(const Context& ctx) {
  auto& st = *state_;
  {
    std::unique_lock lock(st.mu_);
    std::deque<detail::EventPtr>().swap(st.events_); // purge and release the storage
  }
  if (!st.thread_.joinable())
    return Status::Ok();
  boost::asio::post(st.ioc_, [&st] { st.beginShutdown(); });

  // Registered before the lock is taken: it may run at once, on this thread.
  auto wake = ctx.onCancel([&st] {
    std::lock_guard l(st.live_mu_);
    st.live_cv_.notify_all();
  });
  std::unique_lock lock(st.live_mu_);
  st.live_cv_.wait(lock, [&] { return st.live_ == 0 || ctx.cancelled(); });
  if (st.live_ == 0)
    return Status::Ok();
  return Error{ctx.err()};
}

int Server::Port() const {
  return state_->bound_port_.load();
}

} // namespace tarn::inspector
