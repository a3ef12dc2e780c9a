// The inspector's store and server lifecycle: one io_context thread serves every
// connection (connection.cpp); Record and Close come from other threads and reach the
// connections only through State::mu_ and posted handlers.

#include <random>
#include <utility>

#include "inspector/state.h"

namespace tarn::inspector {
namespace detail {

std::shared_ptr<const std::string> StoredEvent::encoded() const {
  if (state_json_)
    return state_json_;
  std::lock_guard lock(mu_);
  if (auto json = json_.lock())
    return json;
  auto json = std::make_shared<const std::string>(EncodeEvent(ev));
  json_ = json;
  return json;
}

// ---- events ----

void State::record(EventPtr ev) {
  std::vector<EventPtr> evicted; // freed after the lock is released
  std::unique_lock lock(mu_);
  bytes_ += ev->bodyBytes();
  events_.push_front(ev);
  while (events_.size() > opts_.maxKeep || (bytes_ > opts_.maxBytes && events_.size() > 1)) {
    bytes_ -= events_.back()->bodyBytes();
    evicted.push_back(std::move(events_.back()));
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
  lock.unlock();
}

std::vector<WeakEvent> State::snapshot() {
  std::shared_lock lock(mu_);
  return {events_.begin(), events_.end()};
}

EventPtr State::find(std::string_view id) {
  std::shared_lock lock(mu_);
  for (const auto& e : events_)
    if (e->ev.ID == id)
      return e;
  return nullptr;
}

StoreStats State::stats() {
  std::shared_lock lock(mu_);
  return {events_.size(), bytes_, opts_.maxKeep, opts_.maxBytes};
}

void State::clear() {
  std::deque<EventPtr> gone;
  std::unique_lock lock(mu_);
  gone.swap(events_);
  bytes_ = 0;
}

void State::publishState(EventPtr st) {
  EventPtr previous; // freed after the lock is released: queued copies of it are skipped
  std::unique_lock lock(mu_);
  previous = std::exchange(state_, st);
  bool offered = false;
  for (const auto& s : subs_) {
    if (s->pending.size() >= opts_.streamQueue)
      continue;
    s->pending.push_back(st);
    offered = true;
  }
  if (offered && !drain_posted_) {
    drain_posted_ = true;
    asio::post(ioc_, [this] { drainAll(); });
  }
}

void State::subscribe(const std::shared_ptr<Subscriber>& s) {
  std::unique_lock lock(mu_);
  subs_.insert(s);
  if (state_)
    s->pending.push_back(state_); // goes out right after the greeting
}

void State::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::unique_lock lock(mu_);
  subs_.erase(s);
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
    drainStream(c);
}

// ---- replays ----

namespace {
std::string newReplayID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, "replay_%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}
} // namespace

bool State::submitReplay(IncomingRequest req, std::string replayOf,
                         std::function<void(EventPtr)> done) {
  constexpr std::size_t kMaxWaiting = 8;
  std::lock_guard lock(replay_mu_);
  if (!opts_.replay || !replay_thread_.joinable() || replay_stop_ ||
      replay_jobs_.size() >= kMaxWaiting)
    return false;
  req.RequestID = newReplayID();
  replay_jobs_.push_back({std::move(req), std::move(replayOf), std::move(done)});
  replay_cv_.notify_one();
  return true;
}

void State::replayLoop() {
  for (;;) {
    ReplayJob job;
    {
      std::unique_lock lock(replay_mu_);
      replay_cv_.wait(lock, [&] { return replay_stop_ || !replay_jobs_.empty(); });
      if (replay_stop_)
        return;
      job = std::move(replay_jobs_.front());
      replay_jobs_.pop_front();
    }
    ForwardResult res;
    try {
      res = opts_.replay(job.req);
    } catch (const std::exception& e) {
      res.StatusCode = 502;
      res.Headers = HeaderMap{};
      res.Error = e.what();
    }
    CapturedEvent ev = MakeEvent(job.req, res);
    ev.ReplayOf = std::move(job.replayOf);
    auto stored = std::make_shared<const StoredEvent>(std::move(ev));
    record(stored);
    asio::post(ioc_, [done = std::move(job.done), stored] { done(stored); });
  }
}

// ---- lifecycle ----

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

void State::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (shutting_down_ || !acceptor_.is_open())
      return;
    if (!ec) {
      startConnection(*this, std::move(sock));
      return accept();
    }
    // Out of descriptors and the like: try again shortly rather than spin.
    auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
    timer->async_wait([this, timer](boost::system::error_code) {
      if (!shutting_down_)
        accept();
    });
  });
}

void State::beginShutdown() {
  shutting_down_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  std::vector<Connection*> conns(conns_.begin(), conns_.end());
  for (Connection* c : conns)
    closeIfIdle(c);
}

State::~State() {
  // The io thread first: once it is gone, connections are released on this thread alone.
  ioc_.stop();
  if (thread_.joinable())
    thread_.join();
  {
    std::lock_guard lock(replay_mu_);
    replay_stop_ = true;
  }
  replay_cv_.notify_all();
  if (replay_thread_.joinable())
    replay_thread_.join();
  replay_jobs_.clear();
}

namespace {
bool bindPort(State& st, int port) {
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  st.acceptor_.open(ep.protocol(), ec);
  if (!ec)
    st.acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    st.acceptor_.bind(ep, ec);
  if (!ec)
    st.acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec)
    st.bound_port_ = st.acceptor_.local_endpoint(ec).port();
  if (ec) {
    boost::system::error_code ignored;
    st.acceptor_.close(ignored);
    st.bound_port_ = 0;
    return false;
  }
  return true;
}
} // namespace

} // namespace detail

// ---- Server ----

std::shared_ptr<Server> Server::New(int port, std::optional<Meta> meta, ServerOptions opts) {
  return std::shared_ptr<Server>(
      new Server(std::make_shared<detail::State>(port, std::move(meta), std::move(opts))));
}

Server::~Server() = default;

void Server::Start() {
  auto& st = *state_;
  if (st.thread_.joinable())
    return;
  bool bound = false;
  // Port 0 asks the system for any free port; there is nothing to fall back to.
  const int tries = st.port_ == 0 ? 1 : 1 + std::max(0, st.opts_.portFallback);
  for (int i = 0; i < tries && !bound; ++i) {
    const int port = st.port_ + i;
    if (port < 0 || port > 65535)
      break;
    bound = detail::bindPort(st, port);
  }
  if (!bound)
    return; // nothing is served; the caller sees Port() == 0
  st.accept();
  if (st.opts_.replay)
    st.replay_thread_ = std::thread([&st] { st.replayLoop(); });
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

void Server::PublishState(std::string json) {
  state_->publishState(std::make_shared<const detail::StoredEvent>(std::move(json)));
}

Status Server::Close(const Context& ctx) {
  auto& st = *state_;
  {
    std::deque<detail::EventPtr> gone; // purged; freed after the lock is released
    std::unique_lock lock(st.mu_);
    gone.swap(st.events_);
    st.bytes_ = 0;
    lock.unlock();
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

StoreStats Server::Stats() const {
  return state_->stats();
}

} // namespace tarn::inspector
