#pragma once
// Internals of the gRPC transport shared with its tests.

#include <chrono>
#include <string_view>

#include "grpc/client.h"
#include "transport/transport.h"

namespace tarn::transport::detail {

/// The relay's tunnel method.
inline constexpr std::string_view kGrpcConnectMethod = "/tarn.tunnel.v1.TunnelRelay/Connect";

/// Durations of the gRPC transport; the defaults are the production values, tests shorten
/// them.
struct GrpcTimings {
  std::chrono::milliseconds handshakeTimeout{4000}; // wait for the relay's first frame
  std::chrono::milliseconds pingInterval{15000};
  /// HTTP/2 PINGs on a link the relay sends nothing on: grpc-go's default enforcement takes
  /// one per 5 minutes; the margin keeps a late PING of ours from counting against us.
  std::chrono::milliseconds minPingInterval{5 * 60 * 1000 + 15000};
};

Result<TransportPtr> connectGrpcWith(const Context& ctx, Options opts, const GrpcTimings& timings);

/// The channel settings for a relay: TLS exactly when `serverURL` begins with "https://" in
/// any letter case, else plaintext; the content-subtype of the frame codec.
grpc::ChannelOptions grpcChannelOptions(std::string_view serverURL);

} // namespace tarn::transport::detail
