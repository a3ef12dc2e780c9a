#include "config/config.h"

#include <gtest/gtest.h>

namespace {

TEST(DeriveGRPCAddress, Table) {
  struct Case {
    const char* server;
    const char* explicitAddress;
    const char* want;
  };
  const Case cases[] = {
      {"https://10.0.0.5", "", "10.0.0.5:443"},
      {"http://10.0.0.5/", "", "10.0.0.5:80"},
      {"http://localhost:8080", "", "localhost:8080"},
      {"HTTPS://10.0.0.5", "", "10.0.0.5:443"},
      {"HtTpS://relay.test/base/path?q=1", "", "relay.test:443"},
      {"ws://10.0.0.5", "", "10.0.0.5:80"},
      {"wss://10.0.0.5", "", "10.0.0.5:80"},
      {"https://relay.test:8443/x", "", "relay.test:8443"},
      {"https://user:secret@relay.test", "", "relay.test:443"},
      {"https://user:secret@relay.test:9", "", "relay.test:9"},
      {"http://[::1]:8080", "", "[::1]:8080"},
      {"https://[::1]", "", "[::1]:443"},
      {"http://relay.test:", "", "relay.test:80"},
      {"//relay.test:7", "", "relay.test:7"},
      {"relay", "", "localhost:80"},
      {"relay.test:8080", "", "localhost:80"},
      {"/just/a/path", "", "localhost:80"},
      {"", "", "localhost:80"},
      {"http://", "", "localhost:80"},
      {"http://exa mple.com", "", "localhost:80"},
      {" https://10.0.0.5", "", "localhost:80"}, // not trimmed, so not a URL
      {"https://10.0.0.5", "  10.0.0.9:9000 ", "10.0.0.9:9000"},
      {"not a url", "\t10.0.0.9:9000\n", "10.0.0.9:9000"},
      {"https://10.0.0.5", "   ", "10.0.0.5:443"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn::config::DeriveGRPCAddress(c.server, c.explicitAddress), c.want)
        << "server " << c.server << " explicit " << c.explicitAddress;
}

} // namespace
