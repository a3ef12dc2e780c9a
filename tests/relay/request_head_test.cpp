// The stand-in relay's listeners take request heads up to 64 KiB, as real receivers do, and
// answer a larger one with 431 and a log line instead of hanging up without a word.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "http/http.h"
#include "relay/relay.h"

namespace tarn::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayRequestHeads, LargeHeadsPassAndTooLargeOnesGet431) {
  Mutex mu;
  std::vector<std::string> lines;
  RelayConfig cfg;
  cfg.hub.apiKeys = {"k"};
  cfg.hub.log = [&](const std::string& line) {
    MutexLock lock(mu);
    lines.push_back(line);
  };
  RelayServer relay(cfg);
  ASSERT_TRUE(relay.start().ok());

  struct Row {
    const char* name;
    std::string base;
    std::size_t headerBytes;
    long status;
  } rows[] = {
      // Past Beast's 8 KiB default: reaches the ingress, which knows no such tunnel.
      {"ingress, 60 KiB", relay.ingressUrl() + "/t/nosuch/hook", 60 << 10, 404},
      {"ingress, 70 KiB", relay.ingressUrl() + "/t/nosuch/hook", 70 << 10, 431},
      {"api, 70 KiB", relay.apiUrl() + "/api/v1/tunnels/sessions", 70 << 10, 431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request req;
    req.method = "POST";
    req.url = row.base;
    req.headers = {{"X-Signature", std::string(row.headerBytes, 's')}};
    req.body = "{}";
    req.sendBody = true;
    req.timeout = 10s;
    Result<http::Response> res = http::perform(Context::background(), req);
    ASSERT_TRUE(res.ok()) << res.error().text;
    EXPECT_EQ(res->status, row.status) << res->body;
  }
  MutexLock lock(mu);
  std::size_t refused = 0;
  for (const std::string& line : lines)
    refused += line.find("refused a request head over 65536 bytes from 127.0.0.1 -> 431") !=
               std::string::npos;
  EXPECT_EQ(refused, 2u);
}

} // namespace
} // namespace tarn::relay
