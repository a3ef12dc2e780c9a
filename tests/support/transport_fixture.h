#pragma once
// A test fixture for the transports against the stand-in relay: the options of a tunnel
// session and what the transport reported through its callbacks.

#include <string>
#include <vector>

#include "base/base.h"
#include "support/relay_fixture.h"
#include "transport/detail.h"
#include "transport/transport.h"

namespace tarn::testing {

/// The lines a transport gave OnLog and OnDisconnect, in order; callbacks may come from any
/// thread, the readers return copies.
class TransportReports {
public:
  /// Points o.OnLog and o.OnDisconnect here; this object must outlive the transport.
  void attach(transport::Options& o);
  std::vector<std::string> logs() const;
  std::vector<std::string> disconnects() const;
  /// Forgets both, between rows of a table that reuse the fixture.
  void clear();

private:
  mutable Mutex mu_;
  std::vector<std::string> logs_ TARN_GUARDED_BY(mu_);
  std::vector<std::string> disconnects_ TARN_GUARDED_BY(mu_);
};

class TransportTest : public RelayTest {
protected:
  /// A tunnel session for http://127.0.0.1:3000 against relay_ (and grpc_ when it runs), its
  /// reports kept in reports_. OnRequest is the test's to set.
  transport::Options tunnelOptions(const std::string& apiKey, const std::string& subdomain);

  std::vector<std::string> logs() const { return reports_.logs(); }
  std::vector<std::string> disconnects() const { return reports_.disconnects(); }

  TransportReports reports_;
};

/// Long-poll timings short enough for tests, long enough for a loaded machine.
transport::detail::PollTimings fastPollTimings();

} // namespace tarn::testing
