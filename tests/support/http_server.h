#pragma once
// A small HTTP/1.1 server for tests: listens on 127.0.0.1 (port picked by the OS), keeps
// connections alive, records every request exactly as it arrived, and answers with a
// programmable reply (status, headers, body, delays, endless bodies, abrupt closes).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ports.h"

namespace tarn::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target; // request-target as sent: path and query, undecoded
  Fields headers;     // in arrival order, names as the client wrote them
  std::string body;   // exact bytes (empty when the server does not record bodies)
  std::size_t bodySize = 0;
  int connection = 0; // 1-based number of the connection it came on

  /// First value of `name` (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  /// Number of header lines named `name` (case-insensitive).
  std::size_t count(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason; // empty: a standard reason phrase
  Fields headers;     // written as given, in order
  std::string body;
  /// Add "Content-Length" unless `headers` has one, `chunked` or `endless` is set.
  bool autoLength = true;
  /// Send `body` as one chunk with "Transfer-Encoding: chunked" (added to the headers).
  bool chunked = false;
  /// After `body`, keep sending chunks of filler bytes until the client goes away or the
  /// server stops. Implies chunked framing.
  bool endless = false;
  std::chrono::milliseconds delayBeforeHeaders{0};
  /// Send the headers and the first `stallAfter` body bytes, then wait `stall` before the rest.
  std::size_t stallAfter = 0;
  std::chrono::milliseconds stall{0};
  /// Close the connection once the reply is written (adds "Connection: close").
  bool close = false;
  /// Close the connection at once, without any answer.
  bool dropConnection = false;
  /// Written verbatim instead of a reply built from the fields above (delays still apply);
  /// for answers no well-behaved server would give.
  std::optional<std::string> raw;
};

/// Answers for the two moments a client's time limit can strike: a request to
/// `lateHeadersTarget` gets its headers only after `headersDelay`; any other gets `body`, the
/// first `stallAfter` bytes at once and the rest after `stall`.
struct SlowReplies {
  std::string lateHeadersTarget;
  std::chrono::milliseconds headersDelay{0};
  std::string body;
  std::size_t stallAfter = 0;
  std::chrono::milliseconds stall{0};
};

class HttpServer {
public:
  /// Runs on one of the server's threads for every request; must be thread-safe when
  /// `threads` > 1.
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    int threads = 1;
    bool recordBodies = true;   // false: only bodySize is kept (for benchmarks)
    bool recordRequests = true; // false: nothing is kept but the counters
    std::size_t maxBodyBytes = 64u << 20;
  };

  /// Starts listening at once. Without a handler every request gets an empty 200.
  explicit HttpServer(Handler handler = {});
  HttpServer(Options options, Handler handler = {});
  ~HttpServer(); // stops, closes every connection, joins its threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:<port>"
  std::string url() const;

  void setHandler(Handler handler);
  /// Same reply for every request.
  void setReply(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  /// Connections accepted so far.
  int connectionCount() const;
  /// Blocks until at least `n` requests have arrived or `timeout` passes.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  /// Blocks until every connection the server accepted is closed or `timeout` passes.
  bool waitForIdle(std::chrono::milliseconds timeout) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A handler that answers as `slow` says.
HttpServer::Handler slowReplies(SlowReplies slow);

} // namespace tarn::testing
