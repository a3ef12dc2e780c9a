#pragma once
// The local inspector: a loopback HTTP server that keeps the latest forwarded
// request/response pairs in memory and pushes new ones to open pages as server-sent events.

#include <chrono>
#include <cstdint>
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
  std::string RequestBody;                 // raw bytes
  std::int64_t RequestBytes = 0;
  std::int64_t ResponseStatus = 0;
  std::optional<HeaderMap> ResponseHeaders;
  std::string ResponseBody; // raw bytes
  std::int64_t LatencyMs = 0;
  std::string Error; // omitted from JSON when empty
};

/// "2024-05-01T09:30:12.5Z": UTC, fraction to nine digits without trailing zeros, none when
/// zero.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

/// The event for one forward, stamped with `now`.
CapturedEvent
MakeEvent(const IncomingRequest& req, const ForwardResult& res,
          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The event's compact JSON object (keys in field order, no line end).
std::string EncodeEvent(const CapturedEvent& ev);

/// Settings a test may shorten; the defaults are the specified values.
struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10000};
  std::size_t maxKeep = 250;
  std::size_t streamQueue = 16;
};

namespace detail {
struct State;
}

/// The inspector server. Created by New, serving after Start. Thread-safe.
class Server {
public:
  /// Not yet listening. `meta` is the page metadata (nullopt: written as null).
  static std::shared_ptr<Server> New(int port, std::optional<Meta> meta, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Listens on 127.0.0.1:port and serves on a thread of its own; returns at once. A listen
  /// failure (port taken, out of range) is silent: the server then serves nothing.
  void Start();

  /// Keeps the event (newest first, at most 250) and offers it to every open event stream
  /// without waiting: a stream with 16 events pending loses this one. Never touches the
  /// network. Safe from any thread, also after Close.
  void Record(CapturedEvent event);

  /// Purges the events, stops accepting, closes idle connections and waits for active ones
  /// (open event streams included) until `ctx` ends: then its error ("context deadline
  /// exceeded"). Streams still open stay served until the Server is destroyed.
  Status Close(const Context& ctx);

  /// The port actually listened on once Start has bound (0 before, or when listening
  /// failed). Useful with port 0.
  int Port() const;

private:
  explicit Server(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::State> state_;
};

} // namespace tarn::inspector
