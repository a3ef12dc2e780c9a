#pragma once
// A test fixture with the stand-in relay on 127.0.0.1 and, when a test asks for them, its
// WebSocket and gRPC endpoints beside the HTTP API (which always serves long polling).

#include <memory>

#include <gtest/gtest.h>

#include "relay/grpc_endpoint.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"

namespace tarn::testing {

/// The endpoints to run beside the relay's HTTP API.
struct RelayEndpoints {
  bool ws = false;
  bool grpc = false;
  relay::GrpcEndpointConfig grpcConfig{};
};

class RelayTest : public ::testing::Test {
protected:
  /// Starts the relay with `cfg` and the endpoints asked for, replacing any started before.
  /// A part that does not start fails the test fatally: a call outside SetUp wants
  /// ASSERT_NO_FATAL_FAILURE.
  void startRelay(relay::RelayConfig cfg, RelayEndpoints endpoints = {});

  /// Starts the gRPC endpoint again with `cfg`, on the running relay's hub.
  void startGrpc(relay::GrpcEndpointConfig cfg = {});

  /// The endpoints stop before the relay they serve.
  void stopRelay();

  void TearDown() override { stopRelay(); }

  std::unique_ptr<relay::RelayServer> relay_;
  std::unique_ptr<relay::WsEndpoint> ws_;     // null unless asked for
  std::unique_ptr<relay::GrpcEndpoint> grpc_; // null unless asked for
};

} // namespace tarn::testing
