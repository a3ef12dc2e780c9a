#include "support/relay_fixture.h"

#include <utility>

namespace tarn::testing {

void RelayTest::startRelay(relay::RelayConfig cfg, RelayEndpoints endpoints) {
  stopRelay();
  relay_ = std::make_unique<relay::RelayServer>(std::move(cfg));
  if (endpoints.ws) {
    // The upgrade handler has to be in place before the API starts accepting.
    ws_ = std::make_unique<relay::WsEndpoint>(relay_->hub());
    relay_->setUpgradeHandler(ws_->upgradeHandler());
  }
  const Status started = relay_->start();
  ASSERT_TRUE(started.ok()) << "relay: " << started.error().text;
  if (endpoints.grpc)
    startGrpc(std::move(endpoints.grpcConfig));
}

void RelayTest::startGrpc(relay::GrpcEndpointConfig cfg) {
  // Assignment alone would destroy the old endpoint only after the new one was built.
  grpc_.reset();
  grpc_ = std::make_unique<relay::GrpcEndpoint>(relay_->hub(), std::move(cfg));
  const Status started = grpc_->start();
  ASSERT_TRUE(started.ok()) << "gRPC endpoint: " << started.error().text;
}

void RelayTest::stopRelay() {
  grpc_.reset();
  ws_.reset();
  relay_.reset();
}

} // namespace tarn::testing
