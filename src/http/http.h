#pragma once
// One small HTTP/1.1 client over libcurl's multi interface. Each request runs on its
// caller's thread, on a multi handle of its own taken from a pool of idle ones, so callers
// never wait for each other and cancellation is prompt. Connections stay with the pooled
// handle that opened them and are reused by the next request to the same origin. Safe to
// use from many threads at once. AsyncLoop is the other way in: one I/O executor drives many
// requests at once, none waits on a thread of its own.
//
// Only http and https URLs are accepted. The client adds nothing of its own to a request
// except Host (and Content-Length for a body): no Accept, no Expect, no User-Agent, no
// Content-Type, no compression. Paths are sent as given (no dot-segment removal).

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "io/io.h"

namespace tarn::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;                   // sent as given; nothing else is added except Host
  std::string_view body;                // not copied: must outlive the call
  bool sendBody = false;                // false: no body at all
  bool declareZeroLength = false;       // without a body, still send "Content-Length: 0"
  std::chrono::milliseconds timeout{0}; // overall (connect, send, headers, body); 0: none
  long maxRedirects = 0;                // 0: redirects are answers, not followed
  std::size_t maxBodyBytes = std::numeric_limits<std::size_t>::max(); // rest never read
  bool readBody = true;          // false: stop after the headers
  long readBodyFromStatus = 0;   // below this status the body is not read either
  bool directForLoopback = true; // environment proxies apply except to loopback hosts
  bool verifyTls = true;         // false: neither the certificate nor the host name is checked
  std::string caFile;            // PEM bundle trusted instead of the system's roots; empty: system
};

struct Response {
  long status = 0;
  HeaderList headers;       // in received order, names as received; trailers excluded
  std::string body;         // possibly cut at maxBodyBytes or by an error/timeout/cancel
  std::string bodyError;    // non-empty when the body read ended early by failure
  bool truncated = false;   // the body was cut at maxBodyBytes
  std::string effectiveUrl; // after redirects
};

/// Fails (with the client's error text) only when no response headers arrived: bad method,
/// URL or header, a request head over kMaxRequestHead, connect/TLS failure, time-out or
/// cancellation before the headers. Once the headers are in, the result is a Response; a body cut
/// by failure sets `bodyError`, a body cut at `maxBodyBytes` sets `truncated` instead, a body not
/// read neither. Cancelling `ctx` aborts the transfer within milliseconds; the context's deadline
/// applies as well as `timeout`.
Result<Response> perform(const Context& ctx, const Request& req);

/// Drives many transfers at once on one I/O executor, on one multi handle whose connection
/// cache all of them share: a forward occupies no thread while it waits for the target.
/// At most `maxInFlight` transfers run at once, and never more than the process's share of
/// open files allows (descriptorShares()); beyond, they wait in arrival order. Every
/// accepted transfer's `done` runs exactly once, on the executor's thread. Several loops may
/// share one executor; each lets go of its sockets and timer when it stops.
class AsyncLoop {
public:
  using Done = std::function<void(Result<Response>)>;
  struct Limits {
    std::size_t maxInFlight = 1024;
  };
  struct Stats {
    std::size_t inFlight = 0; // transfers started and not yet done
    std::size_t waiting = 0;  // accepted, not yet started
  };

  /// On an executor of its own, named "tarn-forward", stopped with the loop. Such a loop
  /// must not be destroyed from one of its own completions.
  AsyncLoop();
  explicit AsyncLoop(Limits limits);
  /// On `executor`, which the caller keeps running until the loop has stopped; null: one
  /// of its own, as above.
  AsyncLoop(io::ExecutorPtr executor, Limits limits);
  /// stop() without a grace.
  ~AsyncLoop();
  AsyncLoop(const AsyncLoop&) = delete;
  AsyncLoop& operator=(const AsyncLoop&) = delete;

  /// Accepts `req`; `done` gets the outcome as perform(ctx, req) would give it. Cancelling
  /// `ctx` ends the transfer at once. `req.body` must stay valid until `done` runs. False once
  /// stop() has begun: then `done` is never called. Safe from any thread, `done` included;
  /// never waits, on the executor's thread neither.
  bool submit(const Context& ctx, Request req, Done done);
  /// Runs `fn` on the executor's thread, in turn with the completions; false once stopping
  /// (`fn` is not run).
  bool post(std::function<void()> fn);

  /// Refuses new work; what waits to start ends at once as cancelled. The transfers in flight
  /// get `grace` to finish; past it `pastGrace` runs (on this thread) and those left end as
  /// cancelled: their context's error, else "request canceled". When it returns every
  /// accepted `done` has run and the loop has let go of its sockets and timer; the executor
  /// runs on. Idempotent. Called on the executor's thread (from a `done`, or another loop's)
  /// it only begins the stop, and the rest is left to the destructor.
  void stop(std::chrono::milliseconds grace = {}, const std::function<void()>& pastGrace = {});

  Stats stats() const;
  /// False when the loop could not be set up (no descriptors left): it refuses everything,
  /// and its owner should take its blocking path instead.
  bool usable() const;

  struct Impl;

private:
  io::ExecutorPtr executor_;
  bool ownsExecutor_ = false;
  bool usable_ = false;
  // Shared with the loop's handlers on the executor: one that runs after the loop has gone
  // finds it still there.
  std::shared_ptr<Impl> impl_;
};

/// The most a request line and its header lines may hold; libcurl builds them in one buffer
/// of this size and reports a larger request as running out of memory.
inline constexpr std::size_t kMaxRequestHead = 1 << 20;

/// The start of a failure's text when no descriptor was left to connect with: the process's
/// limit, not the target, is what failed.
inline constexpr std::string_view kTooManyOpenFiles = "too many open files";

/// An upper bound of the bytes `req`'s request line and header lines take on the wire.
std::size_t requestHeadSize(const Request& req);

/// The authority of a URL as a Host header carries it: after "scheme://" (from the start when
/// there is none) and any "user@", up to the path, the query or the fragment. The one parse
/// of it for every module; no check that it is well formed.
std::string_view urlAuthority(std::string_view url);

/// True for "localhost" and loopback IP literals (127.0.0.0/8, ::1), with or without brackets.
bool isLoopbackHost(std::string_view host);

} // namespace tarn::http
