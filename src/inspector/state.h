#pragma once
// The server's shared state: the kept events, the open streams, the replays in flight and
// the io thread. Internal to the inspector module.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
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
      : stateJson_(std::make_shared<const std::string>(std::move(stateJson))) {}
  std::shared_ptr<const std::string> encoded() const;
  std::size_t bodyBytes() const { return ev.RequestBody.size() + ev.ResponseBody.size(); }
  bool isState() const { return stateJson_ != nullptr; }

  const CapturedEvent ev;

private:
  const std::shared_ptr<const std::string> stateJson_;
  mutable Mutex mu_;
  mutable std::weak_ptr<const std::string> json_ TARN_GUARDED_BY(mu_);
};
using EventPtr = std::shared_ptr<const StoredEvent>;
/// Readers hold events weakly: an event that leaves the store is freed at once, and a
/// reader that comes to it later skips it.
using WeakEvent = std::weak_ptr<const StoredEvent>;

class Connection;

class State : public std::enable_shared_from_this<State> {
public:
  State(int port, std::optional<Meta> meta, ServerOptions opts);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // ---- the store; any thread ----
  void record(EventPtr ev);
  /// Makes `st` the latest state and offers it to every stream.
  void publishState(EventPtr st);
  /// The kept events, newest first.
  std::vector<WeakEvent> snapshot();
  /// The newest kept event with this id, or null.
  EventPtr find(std::string_view id);
  StoreStats stats();
  void clear();

  // ---- event streams ----
  /// `c`'s stream receives the latest session state and what is recorded from now on; its
  /// queue is drained through `conn`.
  void subscribe(const Connection* c, std::weak_ptr<Connection> conn);
  void unsubscribe(const Connection* c);
  /// Takes the stream's next pending event that is still alive; null when none is left.
  EventPtr nextPending(const Connection* c);

  /// Starts a replay (io thread); false when replays are off, the server is closing or too
  /// many are in flight. `done` runs on the io thread with the recorded event.
  bool submitReplay(IncomingRequest req, std::string replayOf, ReplayAsk ask,
                    std::function<void(EventPtr)> done);

  // ---- lifecycle ----
  /// Binds and starts the io thread; false when no port could be bound.
  bool start();
  /// Purges the events, then shuts the server down gracefully within `ctx`.
  Status close(const Context& ctx);
  int boundPort() const { return boundPort_.load(); }
  /// Listening on [::1] as well as 127.0.0.1 (the same port).
  bool servesBothLoopbacks() const { return bothLoopbacks_.load(); }

  // ---- for the connections; io thread ----
  const ServerOptions& options() const { return opts_; }
  const std::optional<Meta>& meta() const { return meta_; }
  bool shuttingDown() const { return shuttingDown_; }
  void connectionOpened(Connection* c);
  void connectionClosed(Connection* c);
  /// A HAR reader may encode its next entry now; otherwise `c` waits, and its feed is resumed
  /// (resumeFeed) when a turn frees, in arrival order.
  bool takeEncodeTurn(const std::shared_ptr<Connection>& c);
  /// Ends a turn that takeEncodeTurn gave; the next waiting reader gets it.
  void endEncodeTurn();

private:
  // A replay in flight: the forward runs elsewhere (the replay callback's), and keeps the io
  // context running until its answer is written.
  struct ReplayWaiter {
    std::function<void(EventPtr)> done; // holds the connection that asked
    asio::executor_work_guard<asio::io_context::executor_type> work;
  };
  /// One open event stream: the events it has yet to write, at most streamQueue of them.
  struct StreamQueue {
    std::deque<WeakEvent> pending;
    std::weak_ptr<Connection> conn;
  };

  /// Offers `ev` to every stream without waiting: a stream whose queue is full loses it.
  void offer(const EventPtr& ev) TARN_REQUIRES(mu_);
  bool bind(int port, bool withV6);
  void accept(tcp::acceptor& acc);
  /// The outcome of replay `id` (io thread): recorded, then given to its connection.
  void replayDone(std::uint64_t id, CapturedEvent ev);
  void drainAll();      // io thread
  void beginShutdown(); // io thread

  const int port_;
  const std::optional<Meta> meta_; // set once, read without a lock
  const ServerOptions opts_;
  std::atomic<int> boundPort_{0};

  mutable SharedMutex mu_;
  std::deque<EventPtr> events_ TARN_GUARDED_BY(mu_); // newest first
  std::size_t bytes_ TARN_GUARDED_BY(mu_) = 0;       // body bytes in events_
  std::unordered_map<const Connection*, StreamQueue> subs_ TARN_GUARDED_BY(mu_);
  bool drainPosted_ TARN_GUARDED_BY(mu_) = false; // a drainAll is queued on the io thread
  EventPtr sessionState_ TARN_GUARDED_BY(mu_);    // the latest; it keeps queued copies alive

  // The HTTP server's own bookkeeping for a graceful shutdown.
  Mutex liveMu_;
  CondVar liveCv_;
  int live_ TARN_GUARDED_BY(liveMu_) = 0; // accepted connections not yet destroyed

  // io thread only.
  bool shuttingDown_ = false;
  // Emptied by the destructor before the io context goes: the waiters hold connections.
  std::unordered_map<std::uint64_t, ReplayWaiter> replays_;
  std::uint64_t lastReplay_ = 0;
  std::unordered_set<Connection*> conns_;
  std::size_t encodeTurns_ = 0; // HAR entries encoded and not yet written
  // Held strongly: a waiting reader has no operation of its own in flight to keep it alive.
  // Emptied by the destructor before the io context goes.
  std::deque<std::shared_ptr<Connection>> encodeWaiters_;

  std::thread thread_;
  // Declared last so that its handlers (and the connections they own) are destroyed
  // while the members above still exist.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};  // 127.0.0.1
  tcp::acceptor acceptor6_{ioc_}; // ::1, where the system has it
  bool noV6_ = false;             // no IPv6 loopback here; set while binding
  std::atomic<bool> bothLoopbacks_{false};
};

/// Serves one accepted socket until it closes; with `refuse`, answers it 503 and closes it.
void startConnection(State& st, tcp::socket sock, bool refuse = false);
/// Closes the connection if it is waiting for a request or serving an event stream.
void closeAtShutdown(Connection* c);
/// Writes the stream's pending events.
void drainStream(const std::shared_ptr<Connection>& c);
/// Goes on with a HAR feed that waited for its turn to encode.
void resumeFeed(const std::shared_ptr<Connection>& c);

/// Splits "/api/requests/{id}/{what}"; false for any other path.
bool splitEventPath(std::string_view path, std::string& id, std::string_view& what);

/// The request to send for a replay: the captured one, with the overrides of a JSON object
/// (`method`, `path`, `queryString`, `headers`, `bodyBase64`) applied. Empty `overrides`
/// replays it unchanged. On a fault, returns false and says why in `error`.
/// `freshSignature` is false when the overrides say "signature": "original" (send the
/// signature headers as they are) and true otherwise.
bool replayRequest(const CapturedEvent& original, std::string_view overrides, IncomingRequest& out,
                   bool& freshSignature, std::string& error);

/// HAR 1.2, written in pieces so a document is never held whole.
std::string harHead(const std::string& version);
std::string harEntry(const CapturedEvent& ev, const std::optional<Meta>& meta);
std::string_view harTail();

} // namespace tarn::inspector::detail
