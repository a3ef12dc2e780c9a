#include "relay/ws_endpoint.h"

#include <deque>

#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "base/base.h"
#include "relay/json_fields.h"

namespace tarn::relay {

namespace websocket = beast::websocket;
namespace bj = boost::json;

namespace detail {

struct WsEndpointState {
  explicit WsEndpointState(Hub& h) : hub(&h) {}

  Mutex mu;
  Hub* hub TARN_GUARDED_BY(mu); // null once the endpoint is gone
  std::optional<WsFaults> faults TARN_GUARDED_BY(mu);
  std::vector<std::weak_ptr<WsRelayConn>> conns TARN_GUARDED_BY(mu);
  std::vector<std::string> registrationTexts TARN_GUARDED_BY(mu);

  asio::io_context* parsers TARN_GUARDED_BY(mu) = nullptr; // null once the endpoint is gone

  /// Runs `task` on a parser; false once the endpoint is gone.
  bool parse(std::function<void()> task) {
    MutexLock lock(mu);
    if (!parsers)
      return false;
    asio::post(*parsers, std::move(task));
    return true;
  }

  std::atomic<int> upgrades{0};
  std::atomic<int> registrations{0};
  std::atomic<int> pings{0};
  std::atomic<int> gone{0};

  /// Through the hub's log, while the endpoint still knows the hub.
  void log(const std::string& line) {
    // Held across the hub call, so the endpoint's destructor cannot clear the pointer, and let the
    // hub go, halfway through it.
    MutexLock lock(mu);
    if (hub)
      hub->log(line);
  }

  WsFaults takeFaults() {
    MutexLock lock(mu);
    WsFaults f = faults.value_or(WsFaults{});
    faults.reset();
    return f;
  }

  std::vector<std::shared_ptr<WsRelayConn>> live() {
    MutexLock lock(mu);
    std::vector<std::shared_ptr<WsRelayConn>> out;
    for (auto& w : conns)
      if (auto c = w.lock())
        out.push_back(std::move(c));
    return out;
  }
};

/// The threads that parse the clients' messages, owned and joined by the endpoint.
class ParsePool {
public:
  explicit ParsePool(int threads) : work_(asio::make_work_guard(io_)) {
    for (int k = 0; k < threads; ++k)
      threads_.emplace_back([this] {
        nameThisThread("relay-ws-parse");
        io_.run();
      });
  }
  ~ParsePool() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_)
      t.join();
  }
  asio::io_context& context() { return io_; }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

namespace {

std::string errorMessage(const std::string& message) {
  json::Writer w;
  w.beginObject().key("type").string("error").key("message").string(message).endObject();
  return w.take();
}

std::string registeredMessage(const SessionRecord& r, const std::string& transport) {
  json::Writer w;
  w.beginObject()
      .key("type")
      .string("registered")
      .key("sessionId")
      .string(r.sessionId)
      .key("subdomain")
      .string(r.subdomain)
      .key("publicUrl")
      .string(r.publicUrl)
      .key("pathUrl")
      .string(r.pathUrl)
      .key("isStatic")
      .boolean(r.isStatic)
      .key("transport")
      .string(transport)
      .key("mode")
      .string(r.mode)
      .key("sourceId")
      .string(r.sourceId)
      .endObject();
  return w.take();
}

std::string requestMessage(const RelayedRequest& r) {
  json::Writer w;
  w.beginObject()
      .key("type")
      .string("http_request")
      .key("requestId")
      .string(r.requestId)
      .key("method")
      .string(r.method)
      .key("path")
      .string(r.path)
      .key("queryString")
      .string(r.queryString)
      .key("headers")
      .stringMap(r.headers)
      .key("rawBodyBase64")
      .base64String(r.rawBody)
      .key("sourceId")
      .string(r.sourceId)
      .key("signatureStatus")
      .string(r.signatureStatus)
      .endObject();
  return w.take();
}

/// Answers an upgrade request with a plain HTTP status and closes.
void refuseUpgrade(beast::tcp_stream stream, unsigned status, const std::string& message,
                   unsigned version) {
  // The asynchronous write refers to both the stream and the response, so they share one
  // allocation that the completion handler keeps alive.
  struct Pending {
    beast::tcp_stream stream;
    HttpResponse res;
  };
  auto p = std::make_shared<Pending>(
      Pending{std::move(stream), errorResponse(status, message, version)});
  p->res.keep_alive(false);
  // Bounds the write, so a client that does not read cannot hold the socket open for longer.
  p->stream.expires_after(std::chrono::seconds(10));
  bhttp::async_write(p->stream, p->res, [p](beast::error_code, std::size_t) {
    beast::error_code ec;
    p->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    p->stream.close();
  });
}

} // namespace

/// One upgraded connection. Every member runs on the connection's strand (the stream's
/// executor); other threads post to it.
class WsRelayConn : public std::enable_shared_from_this<WsRelayConn> {
public:
  WsRelayConn(std::shared_ptr<WsEndpointState> st, beast::tcp_stream stream, WsFaults faults)
      : st_(std::move(st)), ws_(std::move(stream)), faults_(std::move(faults)) {}

  // The object must already be owned by a shared_ptr, since shared_from_this is used here. Options
  // are set before the accept so that they cover the handshake too.
  void start(HttpRequest req) {
    auto to = websocket::stream_base::timeout::suggested(beast::role_type::server);
    to.handshake_timeout = std::chrono::seconds(10);
    ws_.set_option(to);
    // In bytes, 64 MiB. Base64 makes 4 characters of 3 bytes, so an answer's body can reach just
    // under 48 MiB once the other JSON fields are counted. A longer message fails the read and so
    // ends the session.
    ws_.read_message_max(64u << 20);
    // One frame per message: split, a large request goes out in 4 KiB frames that the client
    // reads in two steps each.
    ws_.auto_fragment(false);
    // Small frames after a large one must not wait for a delayed acknowledgement.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      // No read was started, so readEnded does not run and clientGone does not count this
      // connection.
      if (ec)
        return;
      if (self->faults_.silentAfterUpgrade)
        return self->discardLoop();
      self->readRegistration();
    });
  }

  void post(std::function<void(WsRelayConn&)> fn) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  // Strand only. Appending while a write is in flight is fine: a deque's push_back leaves
  // references to its elements valid, and the write reads from the front one.
  void send(std::string text) {
    out_.push_back(std::move(text));
    if (!writing_)
      writeNext();
  }

  /// A closing handshake once everything queued is out, giving `reason` in the close frame.
  void closeGracefully(const std::string& reason = {}) {
    // The first caller's reason stands; a later call does not replace it. A close frame's payload
    // is at most 125 bytes, of which the code takes 2.
    if (!closeAfterWrites_)
      closeReason_ = reason.substr(0, 123); // what a close frame has room for
    closeAfterWrites_ = true;
    // If a write is in flight, its completion calls writeNext, which closes once the queue is
    // empty.
    if (!writing_)
      writeNext();
  }

  // Closing the socket makes the pending read fail, so the session is still ended through
  // readEnded.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  bool registered() const { return registered_; }
  /// Ends the hub session, if the endpoint still knows the hub (it outlives us otherwise).
  /// From any thread: the session is published under the endpoint's lock.
  void endSession(const std::string& reason) {
    // The lock spans the hub call so that the hub cannot be forgotten meanwhile. Ending twice is
    // harmless: with the session ended, as when the read fails after a close, this returns early.
    MutexLock lock(st_->mu);
    if (!session_ || session_->ended() || !st_->hub)
      return;
    st_->hub->endSession(session_->record().sessionId, reason);
  }

private:
  void readRegistration() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
        return self->readEnded(ec);
      // Copied out and consumed before handling, so the next read starts with an empty buffer.
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->onRegistration(text);
    });
  }

  void onRegistration(const std::string& text) {
    {
      MutexLock lock(st_->mu);
      st_->registrationTexts.push_back(text);
    }
    if (faults_.silentAfterRegistration)
      return discardLoop();
    if (faults_.rawReply) {
      send(*faults_.rawReply);
      return discardLoop();
    }
    if (faults_.refuseWith)
      return refuse(*faults_.refuseWith);
    Result<bj::object> o = parseObject(text);
    std::string type;
    if (!o.ok() || !readString(*o, "type", type).ok() || type != "register")
      return refuse("expected a register message");
    Registration reg;
    for (Status st : {readString(*o, "apiKey", reg.apiKey), relay::readRegistration(*o, reg)}) {
      if (!st.ok())
        return refuse("invalid register message: " + st.error().text);
    }
    reg.transport = "websocket";
    Result<SessionPtr> s = Error{"relay is shutting down"};
    {
      MutexLock lock(st_->mu);
      if (st_->hub)
        s = st_->hub->registerSession(reg);
      if (s.ok())
        session_ = *s; // endSession may read it from the endpoint's destructor
    }
    if (!s.ok())
      return refuse(s.error().text);
    registered_ = true;
    ++st_->registrations;
    send(registeredMessage(session_->record(), faults_.registeredTransport));
    for (const std::string& m : faults_.afterRegistration)
      send(m);
    std::weak_ptr<WsRelayConn> weak = weak_from_this();
    // Called on the submitting thread: the message goes out on our strand.
    session_->setDeliver([weak](const RelayedRequest& r) {
      if (auto c = weak.lock())
        c->post(
            [text = requestMessage(r)](WsRelayConn& conn) mutable { conn.send(std::move(text)); });
    });
    session_->onEnded([weak](const std::string& reason) {
      if (auto c = weak.lock())
        c->post([reason](WsRelayConn& conn) { conn.closeGracefully(reason); });
    });
    readSession();
  }

  // The close waits for the error message to go out. No session exists yet, so when the read ends
  // endSession finds nothing to end.
  void refuse(const std::string& message) {
    send(errorMessage(message));
    closeGracefully();
    discardLoop();
  }

  // Messages are parsed and decoded on the endpoint's parsers, off this strand: one
  // connection's large answers (JSON and base64 of each body) then keep more than one core
  // busy. The end of the connection waits for the messages read before it.
  void readSession() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
        return self->readEnded(ec);
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      ++self->parsing_;
      const bool posted =
          self->st_->parse([self, session = self->session_, text = std::move(text)] {
            const bool answered = self->onSessionMessage(text, *session);
            self->post([answered](WsRelayConn& conn) { conn.parsed(answered); });
          });
      if (!posted)
        --self->parsing_; // the endpoint is going: the message is dropped with it
      self->readSession();
    });
  }

  /// On a parser; true for an answer (read or not).
  bool onSessionMessage(const std::string& text, Session& session) {
    Result<bj::object> o = parseObject(text);
    std::string type;
    if (!o.ok() || !readString(*o, "type", type).ok())
      return false;
    if (type == "ping") {
      ++st_->pings;
      return false;
    }
    if (type != "http_response")
      return false;
    // An answer that cannot be read completes nothing; the ingress times out as for none.
    if (Result<RelayedResponse> r = parseResponse(*o); r.ok())
      session.respond(std::move(*r));
    else
      st_->log("unreadable http_response: " + r.error().text);
    return true;
  }

  void parsed(bool answered) {
    --parsing_;
    if (answered && faults_.closeAfterResponses > 0 && ++responses_ == faults_.closeAfterResponses)
      closeGracefully();
    if (parsing_ == 0 && endedWith_)
      readEnded(*endedWith_);
  }

  // Reads and forgets everything until the client goes.
  void discardLoop() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
        return self->readEnded(ec);
      self->buf_.consume(self->buf_.size());
      self->discardLoop();
    });
  }

  void readEnded(beast::error_code ec) {
    if (parsing_ > 0) {
      endedWith_ = ec;
      return;
    }
    endedWith_.reset();
    ++st_->gone;
    endSession("websocket closed: " + ec.message());
  }

  // Call with writing_ false: the stream allows one write at a time, and writing_ is what keeps
  // send from starting a second.
  void writeNext() {
    if (out_.empty()) {
      if (closeAfterWrites_ && !closing_) {
        // closing_ stops a second close from being started; writing_ holds back sends while the
        // handshake runs.
        closing_ = true;
        writing_ = true;
        ws_.async_close(websocket::close_reason(websocket::close_code::normal, closeReason_),
                        [self = shared_from_this()](beast::error_code) { self->writing_ = false; });
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      // The text must stay in the queue until now, because the write used its
                      // storage.
                      self->out_.pop_front();
                      self->writing_ = false;
                      if (ec) {
                        // The connection is broken, so the rest is dropped and no closing
                        // handshake is tried.
                        self->out_.clear();
                        return;
                      }
                      self->writeNext();
                    });
  }

  const std::shared_ptr<WsEndpointState> st_;
  websocket::stream<beast::tcp_stream> ws_;
  const WsFaults faults_;
  beast::flat_buffer buf_;
  SessionPtr session_; // written on the strand under st_->mu, read elsewhere only under it
  bool registered_ = false;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closeAfterWrites_ = false;
  std::string closeReason_;
  bool closing_ = false;
  int responses_ = 0;
  int parsing_ = 0; // messages read and not yet parsed
  std::optional<beast::error_code> endedWith_;
};

} // namespace detail

WsEndpoint::WsEndpoint(Hub& hub)
    : state_(std::make_shared<detail::WsEndpointState>(hub)),
      parsers_(std::make_unique<detail::ParsePool>(kParseThreads)) {
  MutexLock lock(state_->mu);
  state_->parsers = &parsers_->context();
}

WsEndpoint::~WsEndpoint() {
  // The hub may go right after us: end our sessions now and forget it.
  for (auto& c : state_->live()) {
    c->endSession("relay endpoint stopped");
    c->post([](detail::WsRelayConn& conn) { conn.drop(); });
  }
  {
    MutexLock lock(state_->mu);
    state_->hub = nullptr;
    state_->parsers = nullptr;
  }
  parsers_.reset(); // joined here; the messages still queued are dropped
}

UpgradeHandler WsEndpoint::upgradeHandler() {
  std::weak_ptr<detail::WsEndpointState> weak = state_;
  return [weak](beast::tcp_stream stream, HttpRequest req) {
    auto st = weak.lock();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (!st || path != kWsEndpointPath)
      return detail::refuseUpgrade(std::move(stream), 404, "404 page not found", req.version());
    ++st->upgrades;
    WsFaults faults = st->takeFaults();
    if (faults.missing)
      return detail::refuseUpgrade(std::move(stream), 404, "404 page not found", req.version());
    std::string_view auth = req[bhttp::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    bool accepted = false;
    if (auth.substr(0, kBearer.size()) == kBearer) {
      MutexLock lock(st->mu);
      accepted = st->hub && st->hub->keyAccepted(std::string(auth.substr(kBearer.size())));
    }
    if (!accepted)
      return detail::refuseUpgrade(std::move(stream), 401, kInvalidKey, req.version());
    auto conn = std::make_shared<detail::WsRelayConn>(st, std::move(stream), std::move(faults));
    {
      MutexLock lock(st->mu);
      std::erase_if(st->conns, [](const auto& w) { return w.expired(); });
      st->conns.push_back(conn);
    }
    conn->start(std::move(req));
  };
}

void WsEndpoint::armFaults(WsFaults f) {
  MutexLock lock(state_->mu);
  state_->faults = std::move(f);
}

void WsEndpoint::closeAll() {
  for (auto& c : state_->live())
    c->post([](detail::WsRelayConn& conn) { conn.closeGracefully(); });
}

void WsEndpoint::dropAll() {
  for (auto& c : state_->live())
    c->post([](detail::WsRelayConn& conn) { conn.drop(); });
}

void WsEndpoint::sendToAll(const std::string& text) {
  for (auto& c : state_->live())
    c->post([text](detail::WsRelayConn& conn) {
      if (conn.registered())
        conn.send(text);
    });
}

int WsEndpoint::upgrades() const {
  return state_->upgrades;
}
int WsEndpoint::registrations() const {
  return state_->registrations;
}
int WsEndpoint::pings() const {
  return state_->pings;
}
int WsEndpoint::clientGone() const {
  return state_->gone;
}

std::vector<std::string> WsEndpoint::registrationTexts() const {
  MutexLock lock(state_->mu);
  return state_->registrationTexts;
}

} // namespace tarn::relay
