// The inspector's store and server lifecycle: one io_context thread serves every
// connection (connection.cpp); Record and Close come from other threads and reach the
// connections only through State::mu_ and posted handlers.

#include <random>
#include <utility>

#include "inspector/state.h"

namespace tarn::inspector {
namespace detail {

std::shared_ptr<const std::string> StoredEvent::encoded() const {
  if (stateJson_)
    return stateJson_;
  MutexLock lock(mu_);
  if (auto json = json_.lock())
    return json;
  auto json = std::make_shared<const std::string>(encodeEvent(ev));
  json_ = json;
  return json;
}

namespace {
// Connections being answered 503, beyond the cap: each lingers a moment so its client reads
// the answer. Past this many as well, a new connection is closed at once.
constexpr std::size_t kMaxRefusing = 32;

ServerOptions withLimits(ServerOptions opts) {
  if (opts.maxConnections == 0)
    opts.maxConnections = descriptorShares().inspectorConnections;
  return opts;
}
} // namespace

State::State(int port, std::optional<Meta> meta, ServerOptions opts)
    : port_(port), meta_(std::move(meta)), opts_(withLimits(std::move(opts))) {}

// ---- events ----

void State::record(EventPtr ev) {
  std::vector<EventPtr> evicted; // freed after the lock is released
  WriterLock lock(mu_);
  bytes_ += ev->bodyBytes();
  events_.push_front(ev);
  while (events_.size() > opts_.maxKeep || (bytes_ > opts_.maxBytes && events_.size() > 1)) {
    bytes_ -= events_.back()->bodyBytes();
    evicted.push_back(std::move(events_.back()));
    events_.pop_back();
  }
  offer(ev);
}

void State::publishState(EventPtr st) {
  EventPtr previous; // freed after the lock is released: queued copies of it are skipped
  WriterLock lock(mu_);
  previous = std::exchange(sessionState_, st);
  offer(st);
}

void State::offer(const EventPtr& ev) {
  bool offered = false;
  for (auto& [conn, queue] : subs_) {
    if (queue.pending.size() >= opts_.streamQueue)
      continue; // this stream is behind: it alone loses the event
    queue.pending.push_back(ev);
    offered = true;
  }
  // One wake-up for all streams, and none while one is already on its way.
  if (offered && !drainPosted_) {
    drainPosted_ = true;
    asio::post(ioc_, [this] { drainAll(); });
  }
}

std::vector<WeakEvent> State::snapshot() {
  ReaderLock lock(mu_);
  return {events_.begin(), events_.end()};
}

EventPtr State::find(std::string_view id) {
  ReaderLock lock(mu_);
  for (const auto& e : events_)
    if (e->ev.ID == id)
      return e;
  return nullptr;
}

StoreStats State::stats() {
  ReaderLock lock(mu_);
  return {events_.size(), bytes_, opts_.maxKeep, opts_.maxBytes};
}

void State::clear() {
  std::deque<EventPtr> gone; // freed after the lock is released
  WriterLock lock(mu_);
  gone.swap(events_);
  bytes_ = 0;
}

// ---- event streams ----

void State::subscribe(const Connection* c, std::weak_ptr<Connection> conn) {
  WriterLock lock(mu_);
  StreamQueue& queue = subs_[c];
  queue.conn = std::move(conn);
  if (sessionState_)
    queue.pending.push_back(sessionState_); // goes out right after the greeting
}

void State::unsubscribe(const Connection* c) {
  WriterLock lock(mu_);
  subs_.erase(c);
}

EventPtr State::nextPending(const Connection* c) {
  WriterLock lock(mu_);
  auto it = subs_.find(c);
  if (it == subs_.end())
    return nullptr;
  auto& pending = it->second.pending;
  while (!pending.empty()) {
    EventPtr ev = pending.front().lock();
    pending.pop_front();
    if (ev)
      return ev;
  }
  return nullptr;
}

void State::drainAll() {
  std::vector<std::shared_ptr<Connection>> ready;
  {
    WriterLock lock(mu_);
    drainPosted_ = false;
    for (const auto& [key, queue] : subs_)
      if (!queue.pending.empty())
        if (auto c = queue.conn.lock())
          ready.push_back(std::move(c));
  }
  for (const auto& c : ready)
    drainStream(c);
}

// ---- replays ----

namespace {
std::string newReplayId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, "replay_%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}
} // namespace

bool State::submitReplay(IncomingRequest req, std::string replayOf, ReplayAsk ask,
                         std::function<void(EventPtr)> done) {
  constexpr std::size_t kMaxInFlight = 8;
  if (!opts_.replay || shuttingDown_ || replays_.size() >= kMaxInFlight)
    return false;
  req.RequestID = newReplayId();
  const std::uint64_t id = ++lastReplay_;
  replays_.emplace(id, ReplayWaiter{std::move(done), asio::make_work_guard(ioc_)});
  const auto received = std::chrono::system_clock::now();
  // The callback may outlive the server: it reaches it only while the state is alive, and
  // then only through a post to its thread. It may be called once only.
  auto once = std::make_shared<std::atomic<bool>>(false);
  ReplayDone finish = [weak = weak_from_this(), id, once, replayOf, session = ask.session,
                       received](IncomingRequest sent, ForwardResult res) {
    if (once->exchange(true))
      return;
    const auto self = weak.lock();
    if (!self)
      return;
    asio::post(self->ioc_, [st = self.get(), id, replayOf, session, received,
                            sent = std::move(sent), res = std::move(res)]() mutable {
      CapturedEvent ev = makeEvent(sent, res);
      ev.ReplayOf = std::move(replayOf);
      ev.ReceivedAt = formatTimestamp(received);
      ev.Session = std::move(session);
      st->replayDone(id, std::move(ev));
    });
  };
  IncomingRequest kept = req; // for the answer when the callback throws
  try {
    opts_.replay(std::move(req), ask, finish);
  } catch (const std::exception& e) {
    ForwardResult res;
    res.RequestID = kept.RequestID;
    res.StatusCode = 502;
    res.Headers = HeaderMap{};
    res.Error = e.what();
    finish(std::move(kept), std::move(res));
  }
  return true;
}

void State::replayDone(std::uint64_t id, CapturedEvent ev) {
  auto stored = std::make_shared<const StoredEvent>(std::move(ev));
  record(stored);
  auto it = replays_.find(id);
  if (it == replays_.end())
    return;
  auto done = std::move(it->second.done);
  replays_.erase(it);
  done(stored);
}

// ---- lifecycle ----

void State::connectionOpened(Connection* c) {
  conns_.insert(c);
  MutexLock lock(liveMu_);
  ++live_;
}

void State::connectionClosed(Connection* c) {
  conns_.erase(c);
  {
    MutexLock lock(liveMu_);
    --live_;
  }
  liveCv_.notifyAll();
}

bool State::takeEncodeTurn(const std::shared_ptr<Connection>& c) {
  if (encodeTurns_ < std::max<std::size_t>(1, opts_.harEncodes)) {
    ++encodeTurns_;
    return true;
  }
  encodeWaiters_.push_back(c);
  return false;
}

void State::endEncodeTurn() {
  --encodeTurns_;
  if (encodeWaiters_.empty())
    return;
  auto next = std::move(encodeWaiters_.front());
  encodeWaiters_.pop_front();
  ++encodeTurns_;
  // Posted: the turn ends inside a write's completion, which must not run another feed.
  asio::post(ioc_, [next] { resumeFeed(next); });
}

void State::accept(tcp::acceptor& acc) {
  acc.async_accept([this, &acc](boost::system::error_code ec, tcp::socket sock) {
    if (shuttingDown_ || !acc.is_open())
      return;
    if (!ec) {
      const std::size_t open = conns_.size();
      if (open < opts_.maxConnections)
        startConnection(*this, std::move(sock));
      else if (open < opts_.maxConnections + kMaxRefusing)
        startConnection(*this, std::move(sock), true);
      // else: the socket closes as it goes out of scope
      return accept(acc);
    }
    // Out of descriptors and the like: try again shortly rather than spin.
    auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
    timer->async_wait([this, &acc, timer](boost::system::error_code) {
      if (!shuttingDown_)
        accept(acc);
    });
  });
}

void State::beginShutdown() {
  shuttingDown_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptor6_.close(ignored);
  std::vector<Connection*> conns(conns_.begin(), conns_.end());
  for (Connection* c : conns)
    closeAtShutdown(c);
}

State::~State() {
  // The io thread first: once it is gone, connections are released on this thread alone.
  ioc_.stop();
  if (thread_.joinable())
    thread_.join();
  encodeWaiters_.clear(); // connections, which must go before the io context does
  replays_.clear();       // so do those waiting for a replay
}

namespace {

/// Listens on `ep`; false with the acceptor closed when it cannot.
bool listenOn(tcp::acceptor& acc, const tcp::endpoint& ep, boost::system::error_code& ec) {
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6())
    acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec)
    acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acc.bind(ep, ec);
  if (!ec)
    acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return false;
  }
  return true;
}

} // namespace

bool State::bind(int port, bool withV6) {
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  if (!listenOn(acceptor_, ep, ec))
    return false;
  const unsigned short bound = acceptor_.local_endpoint(ec).port();
  if (ec) {
    acceptor_.close(ec);
    return false;
  }
  if (withV6) {
    // A browser may resolve localhost to ::1 first: that port must be ours too, with the
    // same checks, or it would reach whatever program holds it.
    if (!listenOn(acceptor6_, tcp::endpoint(asio::ip::address_v6::loopback(), bound), ec)) {
      if (ec != boost::system::errc::address_family_not_supported &&
          ec != boost::system::errc::address_not_available) {
        acceptor_.close(ec); // taken on ::1: try another port
        return false;
      }
      noV6_ = true; // no IPv6 loopback here: localhost can only mean 127.0.0.1
    }
  }
  boundPort_ = bound;
  return true;
}

bool State::start() {
  if (thread_.joinable())
    return true;
  bool bound = false;
  // Port 0 asks the system for any free port, a few times in case ::1 has that one taken.
  const int tries = port_ == 0 ? 5 : 1 + std::max(0, opts_.portFallback);
  // Both loopback addresses where the system has both; failing that on every port, 127.0.0.1
  // alone, and the URL names it instead of localhost.
  for (bool withV6 : {true, false}) {
    for (int i = 0; i < tries && !bound; ++i) {
      const int port = port_ == 0 ? 0 : port_ + i;
      if (port < 0 || port > 65535)
        break;
      bound = bind(port, withV6 && !noV6_);
    }
    if (bound)
      break;
  }
  if (!bound)
    return false;
  bothLoopbacks_ = acceptor6_.is_open();
  accept(acceptor_);
  if (bothLoopbacks_)
    accept(acceptor6_);
  thread_ = std::thread([this] {
    nameThisThread("tarn-inspector");
    // A handler that throws (allocation failure, a library's length check) must not end the
    // process: the connection it served is dropped and the server goes on.
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
  return true;
}

Status State::close(const Context& ctx) {
  clear();
  if (!thread_.joinable())
    return Status::success();
  asio::post(ioc_, [this] { beginShutdown(); });

  // Registered before the lock is taken: it may run at once, on this thread.
  auto wake = ctx.onCancel([this] {
    MutexLock lock(liveMu_);
    liveCv_.notifyAll();
  });
  MutexLock lock(liveMu_);
  liveCv_.wait(lock, [&]() TARN_REQUIRES(liveMu_) { return live_ == 0 || ctx.cancelled(); });
  if (live_ == 0)
    return Status::success();
  return Error{ctx.err()};
}

} // namespace detail

// ---- Server ----

std::shared_ptr<Server> Server::New(int port, std::optional<Meta> meta, ServerOptions opts) {
  return std::shared_ptr<Server>(
      new Server(std::make_shared<detail::State>(port, std::move(meta), std::move(opts))));
}

Server::~Server() = default;

void Server::Start() {
  state_->start(); // when nothing could be bound, the caller sees port() == 0
}

void Server::Record(CapturedEvent event) {
  state_->record(std::make_shared<const detail::StoredEvent>(std::move(event)));
}

void Server::publishState(std::string json) {
  state_->publishState(std::make_shared<const detail::StoredEvent>(std::move(json)));
}

Status Server::Close(const Context& ctx) {
  return state_->close(ctx);
}

int Server::port() const {
  return state_->boundPort();
}

std::string Server::url() const {
  const int port = state_->boundPort();
  if (port == 0)
    return "";
  return std::string(state_->servesBothLoopbacks() ? "http://localhost:" : "http://127.0.0.1:") +
         std::to_string(port);
}

StoreStats Server::stats() const {
  return state_->stats();
}

} // namespace tarn::inspector
