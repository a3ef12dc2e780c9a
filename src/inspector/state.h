#pragma once
// The server's shared state: the kept events, the open streams, the replay worker and the
// io thread. Internal to the inspector module.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>

#include "inspector/inspector.h"

namespace tarn::inspector::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// An event as kept: immutable once recorded. Its JSON is encoded when a reader needs it
/// and shared with the readers that write it at the same time, never cached beyond them.
struct StoredEvent {
  explicit StoredEvent(CapturedEvent e) : ev(std::move(e)) {}
  /// A session-state message ("event: session") instead of an event; never kept in the list.
  explicit StoredEvent(std::string stateJson)
      : isState(true), state_json_(std::make_shared<const std::string>(std::move(stateJson))) {}
  std::shared_ptr<const std::string> encoded() const;
  std::size_t bodyBytes() const { return ev.RequestBody.size() + ev.ResponseBody.size(); }

  const CapturedEvent ev;
  const bool isState = false;

private:
  const std::shared_ptr<const std::string> state_json_;
  mutable std::mutex mu_;
  mutable std::weak_ptr<const std::string> json_; // guarded by mu_
};
using EventPtr = std::shared_ptr<const StoredEvent>;
/// Readers hold events weakly: an event that leaves the store is freed at once, and a
/// reader that comes to it later skips it.
using WeakEvent = std::weak_ptr<const StoredEvent>;

class Connection;

/// One open event stream's queue.
struct Subscriber {
  std::deque<WeakEvent> pending; // guarded by State::mu_
  std::weak_ptr<Connection> conn;
};

struct State {
  State(int port, std::optional<Meta> meta, ServerOptions opts)
      : port_(port), meta_(std::move(meta)), opts_(std::move(opts)) {}
  ~State();

  void record(EventPtr ev);
  /// Makes `st` the latest state and offers it to every stream.
  void publishState(EventPtr st);
  /// The kept events, newest first.
  std::vector<WeakEvent> snapshot();
  /// The newest kept event with this id, or null.
  EventPtr find(std::string_view id);
  StoreStats stats();
  void clear();
  void subscribe(const std::shared_ptr<Subscriber>& s);
  void unsubscribe(const std::shared_ptr<Subscriber>& s);

  /// Queues a replay; false when replays are off or too many wait. `done` runs on the io
  /// thread with the recorded event.
  bool submitReplay(IncomingRequest req, std::string replayOf, std::function<void(EventPtr)> done);
  void replayLoop();

  void accept();
  void drainAll();      // io thread
  void beginShutdown(); // io thread
  void connectionOpened();
  void connectionClosed();

  const int port_;
  const std::optional<Meta> meta_; // set once, read without a lock
  const ServerOptions opts_;
  std::atomic<int> bound_port_{0};

  mutable std::shared_mutex mu_;
  std::deque<EventPtr> events_;                          // guarded by mu_, newest first
  std::size_t bytes_ = 0;                                // guarded by mu_: body bytes in events_
  std::unordered_set<std::shared_ptr<Subscriber>> subs_; // guarded by mu_
  bool drain_posted_ = false; // guarded by mu_: a drainAll is queued on the io thread
  EventPtr state_;            // guarded by mu_: the latest state; it keeps queued copies alive

  // The HTTP server's own bookkeeping for a graceful shutdown.
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  int live_ = 0; // guarded by live_mu_: accepted connections not yet destroyed

  // Replays run one at a time on a thread of their own: a forward may take seconds and
  // must not hold up the io thread.
  struct ReplayJob {
    IncomingRequest req;
    std::string replayOf;
    std::function<void(EventPtr)> done;
  };
  std::mutex replay_mu_;
  std::condition_variable replay_cv_;
  std::deque<ReplayJob> replay_jobs_; // guarded by replay_mu_
  bool replay_stop_ = false;          // guarded by replay_mu_
  std::thread replay_thread_;

  // io thread only.
  bool shutting_down_ = false;
  std::unordered_set<Connection*> conns_;

  std::thread thread_;
  // Declared last so that its handlers (and the connections they own) are destroyed
  // while the members above still exist.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
};

/// Serves one accepted socket until it closes.
void startConnection(State& st, tcp::socket sock);
/// Closes the connection if it is waiting for a request (shutdown of idle connections).
void closeIfIdle(Connection* c);
/// Writes the stream's pending events.
void drainStream(const std::shared_ptr<Connection>& c);

/// Splits "/api/requests/{id}/{what}"; false for any other path.
bool splitEventPath(std::string_view path, std::string& id, std::string_view& what);

/// The request to send for a replay: the captured one, with the overrides of a JSON object
/// (`method`, `path`, `queryString`, `headers`, `bodyBase64`) applied. Empty `overrides`
/// replays it unchanged. On a fault, returns false and says why in `error`.
bool replayRequest(const CapturedEvent& original, std::string_view overrides, IncomingRequest& out,
                   std::string& error);

/// HAR 1.2, written in pieces so a document is never held whole.
std::string harHead(const std::string& version);
std::string harEntry(const CapturedEvent& ev, const std::optional<Meta>& meta);
std::string_view harTail();

} // namespace tarn::inspector::detail
