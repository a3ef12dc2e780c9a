#pragma once
// Internals of the transport module shared by its .cpp files and its tests: the connector
// table behind the cascade, the fatal-failure test and the long-poll transport's timings.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "transport/transport.h"

namespace tarn::transport {

/// The connect operations of the three transports.
Result<TransportPtr> connectGRPC(const Context& ctx, Options opts);
Result<TransportPtr> connectWS(const Context& ctx, Options opts);
Result<TransportPtr> connectPoll(const Context& ctx, Options opts);

namespace detail {

/// Keep-alive periods without a byte from the relay after which a link counts as lost.
inline constexpr int kLostAfterPeriods = 3;

/// What the cascade calls for each candidate name.
struct Connectors {
  ConnectFn grpc;
  ConnectFn ws;
  ConnectFn poll;
};

/// The table in use now (the real connectors unless a test replaced them).
Connectors currentConnectors();

/// Puts `fakes` in place of the table for its lifetime (tests); restores the previous one.
class ScopedConnectors {
public:
  explicit ScopedConnectors(Connectors fakes);
  ~ScopedConnectors();
  ScopedConnectors(const ScopedConnectors&) = delete;
  ScopedConnectors& operator=(const ScopedConnectors&) = delete;

private:
  Connectors saved_;
};

/// Durations of the long-poll transport; the defaults are the production values, tests
/// shorten them.
struct PollTimings {
  std::chrono::milliseconds registerTimeout{15000};
  std::chrono::milliseconds pollTimeout{12000}; // Next and Respond
  std::chrono::milliseconds disconnectTimeout{3000};
  std::chrono::milliseconds retryDelay{1000};       // after a failed Next exchange
  std::chrono::milliseconds badReplyDelayMax{5000}; // growth bound while Next answers stay bad
  std::chrono::milliseconds closeGrace{2000};       // Close waits this long for a forward
  int waitMs = 5000;                                // how long the relay may hold a Next request
};

Result<TransportPtr> connectPollWith(const Context& ctx, Options opts, const PollTimings& timings);

/// Escapes one path segment: unreserved characters and "$&+:=@" stay, every other byte
/// becomes %XX with upper-case hex.
std::string escapePathSegment(std::string_view s);

} // namespace detail
} // namespace tarn::transport
