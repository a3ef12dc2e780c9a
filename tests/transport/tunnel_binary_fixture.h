#pragma once
// The real tarn binary's `tunnel` against the stand-in relay on 127.0.0.1, forwarding to a
// local target that answers 202 with "seen:" and the body it got.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/relay_fixture.h"
#include "support/tunnel_helpers.h"

namespace tarn::testing {

inline const std::string kTunnelKey = "tk_live_tunnel_key";

class TunnelBinaryTest : public RelayTest {
protected:
  /// The relay, accepting kTunnelKey, with `endpoints` and what `adjust` changes; and the
  /// local target's answers.
  void startRelayAndTarget(RelayEndpoints endpoints,
                           const std::function<void(relay::RelayConfig&)>& adjust = {}) {
    relay::RelayConfig cfg;
    cfg.hub.apiKeys = {kTunnelKey};
    cfg.relayTimeout = std::chrono::seconds(10);
    if (adjust)
      adjust(cfg);
    startRelay(cfg, std::move(endpoints));
    target_.setHandler([](const RecordedRequest& r) {
      Reply rep;
      rep.status = 202;
      rep.body = "seen:" + r.body;
      return rep;
    });
  }

  /// tarn tunnel for the local target with gRPC at `grpcAddress` and `flags` besides.
  std::unique_ptr<Process> startTarn(const std::string& grpcAddress,
                                     const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"tunnel", "--server", relay_->apiUrl(), "--grpc", grpcAddress};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--port", std::to_string(target_.port()), "--inspector-port", "0",
                             "--api-key", kTunnelKey});
    return std::make_unique<Process>(TARN_BINARY, args, tarnEnv(::testing::TempDir()));
  }

  http::Response post(const std::string& url, const std::string& body) {
    return sendExpectingAnswer("POST", url, body);
  }

  HttpServer target_;
};

} // namespace tarn::testing
