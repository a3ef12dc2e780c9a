#pragma once
// The local inspector: a loopback HTTP server that keeps the latest forwarded
// request/response pairs in memory and pushes new ones to open pages as server-sent events.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "exchange/exchange.h"

namespace tarn::inspector {

using Meta = std::map<std::string, std::string>;

/// One forwarded request and its outcome, as kept and served.
struct CapturedEvent {
  std::string ID;
  std::string Timestamp; // RFC 3339, UTC
  std::string Method;
  std::string Path;
  std::string QueryString;
  std::string SignatureStatus;             // omitted from JSON when empty
  std::string SourceID;                    // omitted from JSON when empty
  std::optional<HeaderMap> RequestHeaders; // JSON null when absent
  Bytes RequestBody;                       // raw bytes, shared with the request path
  std::int64_t RequestBytes = 0;
  std::int64_t ResponseStatus = 0;
  std::optional<HeaderMap> ResponseHeaders;
  Bytes ResponseBody; // raw bytes, shared with the forward's result
  std::int64_t LatencyMs = 0;
  std::string Error;              // omitted from JSON when empty
  bool ResponseTruncated = false; // "responseTruncated": true, omitted when false
  std::string ReplayOf;           // the replayed event's id; omitted from JSON when empty
  // When the request reached tarn (RFC 3339, UTC), before any wait and the forward; Timestamp
  // is when it was answered. "receivedAt", omitted when empty.
  std::string ReceivedAt;
  // What the target was sent when the header options changed it; the relayed headers above
  // stay as the relay delivered them. Omitted from JSON when null.
  std::shared_ptr<const SentHeaders> Sent;
  // This client's check of the request's signature; "signatureCheck", omitted when null.
  std::shared_ptr<const SignatureCheck> Signature;
  std::string Route;   // the route that took the request; omitted from JSON when empty
  std::string Session; // the session's name where one process runs several; omitted when empty
};

/// "2024-05-01T09:30:12.5Z": UTC, fraction to nine digits without trailing zeros, none when
/// zero.
std::string formatTimestamp(std::chrono::system_clock::time_point t);

/// The event for one forward, stamped with `now`.
CapturedEvent
makeEvent(const IncomingRequest& req, const ForwardResult& res,
          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The event's compact JSON object (keys in field order, no line end).
std::string encodeEvent(const CapturedEvent& ev);

/// What the page asked of a replay beyond the request itself.
struct ReplayAsk {
  /// False when the page asked for the original signature headers instead of fresh ones.
  bool freshSignature = true;
  std::string session; ///< the captured event's session ("" for a session alone)
};

/// A replay's outcome: the request as it was sent (signed afresh and its Signature set where
/// signatures are known) and the answer.
using ReplayDone = std::function<void(IncomingRequest sent, ForwardResult result)>;

/// Sends a captured request to its session's local target once more. Called on the server's
/// thread, so it must not wait: it starts the forward and returns. `done` must run exactly
/// once, on any thread (also after the server closed).
using ReplayFn = std::function<void(IncomingRequest req, const ReplayAsk& ask, ReplayDone done)>;

inline constexpr std::size_t kDefaultMaxBytes = 256u * 1024 * 1024;

/// Settings a test may shorten; the defaults are the specified values.
struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10000};
  /// How long a kept-alive connection may wait for its next request; event streams have none.
  /// A page keeps its connection between requests, so not much shorter than this.
  std::chrono::milliseconds idleTimeout{15000};
  /// Open connections, event streams included; past it a new one is answered 503 and closed.
  /// 0: the process's share of open files for the inspector (at most 256), so local clients
  /// can never take the descriptors that forwards need.
  std::size_t maxConnections = 0;
  /// HAR entries encoded and not yet written, over all readers: each may be a large body's
  /// text (base64 for bytes that are not UTF-8), so this bounds what readers add to the
  /// store's memory whatever their number. Readers past it wait their turn, in order.
  std::size_t harEncodes = 2;
  /// How long a HAR entry may take to be written; a reader that does not read for this long
  /// is closed, so it cannot keep the others waiting.
  std::chrono::milliseconds harWriteTimeout{30000};
  std::size_t maxKeep = 250;
  std::size_t streamQueue = 16;
  /// Request and response body bytes kept over all events; the oldest events leave first.
  /// The newest event is kept even when it alone is larger.
  std::size_t maxBytes = kDefaultMaxBytes;
  /// How many ports after the given one Start tries when that one is taken.
  int portFallback = 0;
  /// Serves POST /api/requests/{id}/replay; without it that route answers 503.
  ReplayFn replay;
  /// The "creator" version written into HAR documents.
  std::string version = "dev";
};

/// What the store holds right now, and its limits.
struct StoreStats {
  std::size_t events = 0;
  std::size_t bytes = 0; // request and response body bytes
  std::size_t maxEvents = 0;
  std::size_t maxBytes = 0;
};

namespace detail {
class State;
}

/// The inspector server. Created by New, serving after Start. Thread-safe.
class Server {
public:
  /// Not yet listening. `meta` is the page metadata (nullopt: written as null).
  static std::shared_ptr<Server> New(int port, std::optional<Meta> meta, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Listens on 127.0.0.1:port and [::1]:port (or, when it is taken on either, on the first
  /// free one of the next `portFallback` ports) and serves on a thread of its own
  /// ("tarn-inspector", its only one); returns at
  /// once. Where the system has no IPv6 loopback, or no port is free on both, 127.0.0.1 alone.
  /// When no port can be bound (all taken, out of range) nothing is served and port() stays 0.
  void Start();

  /// Keeps the event (newest first, at most 250 and the byte budget) and offers it to every open
  /// event stream without waiting: a stream with 16 events pending loses this one. Never touches
  /// the network. Safe from any thread, also after Close.
  void Record(CapturedEvent event);

  /// The session's connection state as a JSON object (the page shows its "text"), sent to
  /// every open event stream as a message of type "session" ("event: session"), and to each
  /// stream that opens later, right after its greeting. Unnamed messages stay the recorded
  /// events. Safe from any thread.
  void publishState(std::string json);

  /// Purges the events, stops accepting, closes idle connections and open event streams, and
  /// waits for the answers being written (a replay's included) until `ctx` ends: then its
  /// error ("context deadline exceeded").
  Status Close(const Context& ctx);

  /// The port actually listened on once Start has bound (0 before, or when listening
  /// failed). Useful with port 0.
  int port() const;

  /// Where a browser reaches it: "http://localhost:<port>" when both loopback addresses are
  /// served, else "http://127.0.0.1:<port>" (localhost may resolve to ::1 first); "" when
  /// nothing is served.
  std::string url() const;

  /// The kept events' count and body bytes.
  StoreStats stats() const;

private:
  explicit Server(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

} // namespace tarn::inspector
