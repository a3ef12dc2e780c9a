// One accepted socket: reads requests, answers them, or turns into an event stream.
// Everything here runs on the io thread. Large answers (snapshots, HAR) are written an
// event at a time, so no whole document is ever built in memory.

#include <array>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "inspector/request_parser.h"
#include "inspector/state.h"
#include "inspector/texts.h"

namespace tarn::inspector {

namespace detail {
extern const char kPageHtml[];
extern const std::size_t kPageHtmlSize;
} // namespace detail

namespace detail {

namespace beast = boost::beast;
namespace http = beast::http;

// ---- request checks ----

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
  if (!(equalsIgnoreCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]"))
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

/// A cross-site form or fetch must not change anything; the page's own POST carries our
/// origin. A request without Origin (curl, scripts) is not a browser cross-site request.
bool originAllowed(std::string_view origin, int ourPort) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !equalsIgnoreCase(origin.substr(0, scheme.size()), scheme))
    return false;
  int port = 0;
  if (!parseLoopbackAuthority(origin.substr(scheme.size()), port))
    return false;
  return (port == -1 ? 80 : port) == ourPort;
}

/// Only a JSON body may ask for a replay: a cross-site form can send text/plain,
/// form-encoded or multipart bodies without a preflight, never application/json.
bool jsonOrNothing(const std::optional<std::string>& contentType, std::string_view body) {
  if (!contentType)
    return body.empty();
  std::string_view media = *contentType;
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
    media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
    media.remove_prefix(1);
  return equalsIgnoreCase(media, kJson);
}

bool splitEventPath(std::string_view path, std::string& id, std::string_view& what) {
  constexpr std::string_view prefix = "/api/requests/";
  if (path.substr(0, prefix.size()) != prefix)
    return false;
  std::string_view rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos)
    return false;
  what = rest.substr(slash + 1);
  if (what != "request-body" && what != "response-body" && what != "replay")
    return false;
  id = percentDecode(rest.substr(0, slash));
  return true;
}

// ---- connections ----

// Browsers send every localhost cookie, whichever port set it, often in a single field.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Room for an edited replay of the largest relayed body, base64-encoded.
constexpr std::uint64_t kBodyLimit = 32 * 1024 * 1024;

/// A large answer written a piece at a time.
struct Feed {
  std::vector<WeakEvent> events; // in the order written
  std::size_t next = 0;
  bool first = true;
  std::string opening;
  std::string closing;
  bool takesTurns = false; // each piece is encoded for this reader alone: wait for a turn
  /// One event's piece; empty when the event is to be skipped.
  std::function<std::shared_ptr<const std::string>(const StoredEvent&, bool first)> piece;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(State& st, tcp::socket sock) : st_(st), stream_(std::move(sock)) {
    st_.connectionOpened(this);
  }
  ~Connection() {
    if (phase_ == Phase::Streaming)
      st_.unsubscribe(this);
    st_.connectionClosed(this);
  }

  /// Called in turn (State::endEncodeTurn): the turn is this reader's now.
  void resumeFeed() {
    hasTurn_ = true;
    if (done_)
      return giveBackTurn();
    pumpFeed();
  }

  void start(bool refuse) {
    if (refuse)
      return this->refuse(kTooManyConnections);
    readRequest(false);
  }

  /// At shutdown: a connection waiting for a request, or an event stream, which would
  /// otherwise hold the close until its deadline.
  void closeAtShutdown() {
    if (phase_ == Phase::Reading || phase_ == Phase::Streaming)
      closeSocket();
  }

  /// Writes the stream's next pending event, unless a write is under way (its completion
  /// comes back here). Readers share one encoding of the event while they write it.
  void drain() {
    if (done_ || writing_)
      return;
    const EventPtr ev = st_.nextPending(this);
    if (!ev)
      return;
    // Session states are named, so a page's plain message handler sees events only.
    static constexpr std::string_view kEventPrefix = "data: ";
    static constexpr std::string_view kStatePrefix = "event: session\ndata: ";
    static constexpr std::string_view kSuffix = "\n\n";
    piece_ = ev->encoded();
    const std::array<asio::const_buffer, 3> message{
        asio::buffer(ev->isState() ? kStatePrefix : kEventPrefix), asio::buffer(*piece_),
        asio::buffer(kSuffix)};
    writing_ = true;
    writePiece(asio::const_buffer(), message,
               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                 self->writing_ = false;
                 self->piece_.reset();
                 if (ec)
                   return self->closeSocket();
                 self->drain();
               });
  }

private:
  enum class Phase { Reading, Responding, Streaming };

  /// Writes `lead` as it is, then `body` as one chunk of a chunked answer, or as it is
  /// where the answer has no chunks (HTTP/1.0). `body` is never empty: an empty chunk
  /// would end the answer.
  /// `until` is asked after every partial write, as asio's completion conditions are.
  template <class Buffers, class Handler, class Condition = asio::detail::transfer_all_t>
  void writePiece(asio::const_buffer lead, const Buffers& body, Handler&& handler,
                  Condition until = {}) {
    if (chunked_)
      asio::async_write(stream_.socket(), beast::buffers_cat(lead, http::make_chunk(body)), until,
                        std::forward<Handler>(handler));
    else
      asio::async_write(stream_.socket(), beast::buffers_cat(lead, body), until,
                        std::forward<Handler>(handler));
  }

  /// While a HAR entry is written with a turn held: a reader that takes nothing for the
  /// write timeout is closed, so it cannot keep the others from their turns.
  void watchFeedProgress(std::uint64_t seen) {
    feedTimer_.expires_after(st_.options().harWriteTimeout);
    feedTimer_.async_wait([weak = weak_from_this(), seen](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->hasTurn_)
        return;
      if (self->feedProgress_ == seen)
        return self->closeSocket();
      self->watchFeedProgress(self->feedProgress_);
    });
  }

  /// After an answer on a kept-alive connection the header timer waits for the next
  /// request's first byte: an idle connection is not a slow header.
  void readRequest(bool idle) {
    phase_ = Phase::Reading;
    if (st_.shuttingDown())
      return closeSocket();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    if (idle && buf_.size() == 0) {
      stream_.expires_after(st_.options().idleTimeout);
      stream_.async_read_some(buf_.prepare(4096),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                if (ec)
                                  return self->closeSocket();
                                self->buf_.commit(n);
                                self->readHeader();
                              });
      return;
    }
    readHeader();
  }

  void readHeader() {
    stream_.expires_after(st_.options().readHeaderTimeout);
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return refuse(kHeaderTooLarge);
    if (ec)
      return closeSocket();
    // Only the header has a time limit; a body may take as long as it needs.
    stream_.expires_never();
    if (parser_->is_done())
      return handle();
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code e, std::size_t) {
                       if (e == http::error::body_limit)
                         return self->refuse(kBodyTooLarge);
                       if (e)
                         return self->closeSocket();
                       self->handle();
                     });
  }

  /// A fixed answer, then the connection is closed (its request was not read to the end).
  void refuse(std::string_view answer) {
    phase_ = Phase::Responding;
    head_ = std::string(answer);
    asio::async_write(stream_.socket(), asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code e, std::size_t) {
                        if (e)
                          return self->closeSocket();
                        self->lingerThenClose();
                      });
  }

  void handle() {
    phase_ = Phase::Responding;
    const RequestParser& req = *parser_;
    std::string_view target = req.target;
    std::string_view path = target.substr(0, target.find('?'));

    if (!req.host || !hostAllowed(*req.host))
      return respond(http::status::forbidden, kTextPlain, std::string(kForbiddenHost));

    if (path == "/api/requests")
      return sendSnapshot();
    if (path == "/api/clear") {
      if (req.methodText != "POST")
        return respond(http::status::method_not_allowed, {}, {});
      if (!sameOrigin())
        return respond(http::status::forbidden, kTextPlain, std::string(kForbiddenOrigin));
      st_.clear();
      return respond(http::status::ok, kJson, std::string(kClearedBody));
    }
    if (path == "/events")
      return startStream();
    if (path == "/api/har")
      return sendHar();
    if (path == "/api/stats")
      return sendStats();
    std::string id;
    std::string_view what;
    if (splitEventPath(path, id, what)) {
      if (what == "replay")
        return replay(id);
      return sendBody(id, what == "request-body");
    }
    respond(http::status::ok, kTextHtml, std::string(kPageHtml, kPageHtmlSize));
  }

  bool sameOrigin() const {
    return !parser_->origin || originAllowed(*parser_->origin, st_.boundPort());
  }

  // ---- answers ----

  /// The status line and headers; the caller adds Content-Length or chunking.
  std::string head(http::status status, std::string_view contentType) const {
    const bool v10 = parser_->version < 11;
    std::string h = v10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    h += std::to_string(static_cast<unsigned>(status));
    h += ' ';
    const auto reason = http::obsolete_reason(status);
    h.append(reason.data(), reason.size());
    h += "\r\n";
    if (!contentType.empty())
      h.append("Content-Type: ").append(contentType).append("\r\n");
    return h;
  }

  /// Ends the head for a body of `length` bytes, or for a chunked body when `length` is
  /// absent (HTTP/1.0: the body ends with the connection).
  void finishHead(std::string& h, std::optional<std::size_t> length) {
    keepAlive_ = parser_->keep_alive();
    if (length) {
      h += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else if (parser_->version >= 11) {
      h += "Transfer-Encoding: chunked\r\n";
    } else {
      keepAlive_ = false;
    }
    if (parser_->version >= 11 && !keepAlive_)
      h += "Connection: close\r\n";
    else if (parser_->version < 11 && keepAlive_)
      h += "Connection: keep-alive\r\n";
    h += "\r\n";
  }

  void respond(http::status status, std::string_view contentType, std::string body) {
    head_ = head(status, contentType);
    finishHead(head_, body.size());
    if (parser_->method != http::verb::head)
      head_ += body;
    writeThenNext(asio::buffer(head_));
  }

  void respondNotFound() {
    respond(http::status::not_found, kTextPlain, std::string(kNoSuchEvent));
  }

  template <class Buffers> void writeThenNext(const Buffers& bufs) {
    asio::async_write(stream_.socket(), bufs,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->held_ = Bytes();
                        if (ec || !self->keepAlive_)
                          return self->closeSocket();
                        self->readRequest(true);
                      });
  }

  /// The exact bytes, as a download that no browser renders on this origin.
  void sendBody(const std::string& id, bool request) {
    EventPtr ev = st_.find(id);
    if (!ev)
      return respondNotFound();
    held_ = request ? ev->ev.RequestBody : ev->ev.ResponseBody;
    head_ = head(http::status::ok, kOctetStream);
    head_ += "X-Content-Type-Options: nosniff\r\n"
             "Content-Disposition: attachment\r\n"
             "Content-Security-Policy: sandbox\r\n";
    finishHead(head_, held_.size());
    if (parser_->method == http::verb::head)
      held_ = Bytes();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(held_.view())};
    writeThenNext(bufs);
  }

  void sendStats() {
    const StoreStats s = st_.stats();
    json::Writer w;
    w.beginObject();
    w.key("events").integer(static_cast<std::int64_t>(s.events));
    w.key("bytes").integer(static_cast<std::int64_t>(s.bytes));
    w.key("maxEvents").integer(static_cast<std::int64_t>(s.maxEvents));
    w.key("maxBytes").integer(static_cast<std::int64_t>(s.maxBytes));
    w.endObject();
    respond(http::status::ok, kJson, w.take() + "\n");
  }

  void sendSnapshot() {
    Feed f;
    f.events = st_.snapshot();
    json::Writer w;
    w.beginObject().key("meta");
    if (st_.meta())
      w.stringMap(*st_.meta());
    else
      w.null();
    w.endObject();
    f.closing = "]," + w.take().substr(1) + "\n"; // the object's members, after "events"
    f.piece = [](const StoredEvent& ev, bool) { return ev.encoded(); };
    f.opening = "{\"events\":[";
    startFeed(kJson, std::move(f));
  }

  void sendHar() {
    Feed f;
    f.events = st_.snapshot();
    std::reverse(f.events.begin(), f.events.end()); // newest last
    f.closing = std::string(harTail());
    const std::optional<Meta>& meta = st_.meta();
    f.piece = [&meta](const StoredEvent& ev, bool) {
      return std::make_shared<const std::string>(harEntry(ev.ev, meta));
    };
    f.opening = harHead(st_.options().version);
    f.takesTurns = true;
    startFeed(kJson, std::move(f));
  }

  void startFeed(std::string_view contentType, Feed f) {
    feed_ = std::move(f);
    head_ = head(http::status::ok, contentType);
    finishHead(head_, std::nullopt);
    chunked_ = parser_->version >= 11;
    if (parser_->method == http::verb::head) {
      feed_ = {};
      return writeThenNext(asio::buffer(head_));
    }
    writePiece(asio::buffer(head_), asio::buffer(feed_.opening),
               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                 if (ec)
                   return self->closeSocket();
                 self->pumpFeed();
               });
  }

  void giveBackTurn() {
    if (!hasTurn_)
      return;
    hasTurn_ = false;
    st_.endEncodeTurn();
  }

  /// Writes the feed's next event, encoded just before it is written.
  void pumpFeed() {
    if (feed_.takesTurns && !hasTurn_ && feed_.next < feed_.events.size()) {
      if (!st_.takeEncodeTurn(shared_from_this()))
        return; // resumeFeed comes when it is this reader's turn
      hasTurn_ = true;
    }
    std::shared_ptr<const std::string> piece;
    bool comma = false;
    while (!piece && feed_.next < feed_.events.size()) {
      EventPtr ev = feed_.events[feed_.next++].lock();
      if (!ev)
        continue; // it left the store meanwhile
      piece = feed_.piece(*ev, feed_.first);
      comma = !feed_.first;
      feed_.first = false;
    }
    if (!piece) {
      giveBackTurn();
      head_ = std::move(feed_.closing);
      feed_ = {};
      if (!chunked_)
        return writeThenNext(asio::buffer(head_));
      return writeThenNext(
          beast::buffers_cat(http::make_chunk(asio::buffer(head_)), http::make_chunk_last()));
    }
    piece_ = piece;
    const std::array<asio::const_buffer, 2> text{asio::buffer(",", comma ? 1 : 0),
                                                 asio::buffer(*piece_)};
    if (hasTurn_)
      watchFeedProgress(feedProgress_);
    writePiece(
        asio::const_buffer(), text,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          self->piece_.reset();
          if (self->hasTurn_) {
            self->feedTimer_.cancel();
            self->giveBackTurn();
          }
          if (ec)
            return self->closeSocket();
          self->pumpFeed();
        },
        [this](const beast::error_code& ec, std::size_t written) {
          ++feedProgress_; // the write holds the connection, so `this` is alive
          return asio::transfer_all()(ec, written);
        });
  }

  void replay(const std::string& id) {
    const RequestParser& req = *parser_;
    if (req.methodText != "POST")
      return respond(http::status::method_not_allowed, {}, {});
    if (!sameOrigin())
      return respond(http::status::forbidden, kTextPlain, std::string(kForbiddenOrigin));
    if (!jsonOrNothing(req.contentType, req.body))
      return respond(http::status::unsupported_media_type, kTextPlain,
                     std::string(kReplayNeedsJson));
    EventPtr original = st_.find(id);
    if (!original)
      return respondNotFound();
    IncomingRequest out;
    bool freshSignature = true;
    std::string error;
    if (!replayRequest(original->ev, req.body, out, freshSignature, error))
      return respond(http::status::bad_request, kTextPlain, "Bad replay request: " + error + "\n");
    auto self = shared_from_this();
    const bool queued = st_.submitReplay(
        std::move(out), id, ReplayAsk{freshSignature, original->ev.Session}, [self](EventPtr ev) {
          if (self->done_)
            return;
          self->respond(http::status::ok, kJson, *ev->encoded());
        });
    if (!queued)
      respond(http::status::service_unavailable, kTextPlain, std::string(kReplayUnavailable));
  }

  void startStream() {
    phase_ = Phase::Streaming;
    chunked_ = parser_->version >= 11;
    st_.subscribe(this, weak_from_this());

    std::string h = "HTTP/1.1 200 OK\r\n"
                    "Content-Type: text/event-stream\r\n"
                    "Cache-Control: no-cache\r\n"
                    "Connection: keep-alive\r\n";
    if (chunked_)
      h += "Transfer-Encoding: chunked\r\n";
    h += "\r\n";
    static constexpr std::string_view kHello = ": connected\n\n";
    head_ = std::move(h);
    writing_ = true;
    writePiece(asio::buffer(head_), asio::buffer(kHello),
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
    if (phase_ == Phase::Streaming)
      st_.unsubscribe(this);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  State& st_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Reading;
  bool done_ = false;
  bool lingering_ = false;
  bool keepAlive_ = false;
  std::string head_;                         // the head (and small body) being written
  Bytes held_;                               // a body being written
  std::shared_ptr<const std::string> piece_; // an event's encoding being written
  Feed feed_;
  bool hasTurn_ = false; // of the HAR readers' encode turns (State::takeEncodeTurn)
  asio::steady_timer feedTimer_{stream_.get_executor()};
  std::uint64_t feedProgress_ = 0; // partial writes of HAR entries so far
  bool chunked_ = true;            // the answer being written is chunked (a feed or a stream)
  // Streaming only.
  bool writing_ = false;
  std::array<char, 512> scratch_{};
};

void startConnection(State& st, tcp::socket sock, bool refuse) {
  std::make_shared<Connection>(st, std::move(sock))->start(refuse);
}

void closeAtShutdown(Connection* c) {
  c->closeAtShutdown();
}

void drainStream(const std::shared_ptr<Connection>& c) {
  c->drain();
}

void resumeFeed(const std::shared_ptr<Connection>& c) {
  c->resumeFeed();
}

} // namespace detail
} // namespace tarn::inspector
