/*
 * Provides what a transport test starts from: session options aimed at the running relay,
 * callbacks that record what the transport reports, and shortened polling times.
 */
#include "support/transport_fixture.h"

namespace tarn::testing {

using namespace std::chrono_literals;

void TransportReports::attach(transport::Options& o) {
  o.OnLog = [this](const std::string& line) {
    MutexLock lock(mu_);
    logs_.push_back(line);
  };
  o.OnDisconnect = [this](const std::string& why) {
    MutexLock lock(mu_);
    disconnects_.push_back(why);
  };
}

std::vector<std::string> TransportReports::logs() const {
  MutexLock lock(mu_);
  return logs_;
}

std::vector<std::string> TransportReports::disconnects() const {
  MutexLock lock(mu_);
  return disconnects_;
}

// Both lists are emptied under one lock, so no report can land between the two.
void TransportReports::clear() {
  MutexLock lock(mu_);
  logs_.clear();
  disconnects_.clear();
}

transport::Options TransportTest::tunnelOptions(const std::string& apiKey,
                                                const std::string& subdomain) {
  transport::Options o;
  o.APIKey = apiKey;
  // Needs an earlier startRelay(), since relay_ is null until then. GRPCAddress keeps its default
  // when no gRPC endpoint runs.
  o.ServerURL = relay_->apiUrl();
  if (grpc_)
    o.GRPCAddress = grpc_->address();
  o.Mode = "tunnel";
  o.Subdomain = subdomain;
  o.LocalTarget = "http://127.0.0.1:3000";
  reports_.attach(o);
  return o;
}

transport::detail::PollTimings fastPollTimings() {
  transport::detail::PollTimings t;
  t.registerTimeout = 3s;
  t.pollTimeout = 3s;
  t.disconnectTimeout = 1s;
  t.retryDelay = 200ms;
  t.waitMs = 300;
  return t;
}

} // namespace tarn::testing
