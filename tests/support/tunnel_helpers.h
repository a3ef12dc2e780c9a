#pragma once
// Helpers shared by the end-to-end tunnel tests: the environment for running the tarn binary,
// reading its banner and sending webhooks through the relay's ingress.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http/http.h"
#include "support/ports.h"
#include "support/process.h"

namespace tarn::testing {

/// Each line of tarn's --log-format json output as an object; a line that is not one fails
/// the test.
std::vector<boost::json::object> jsonLines(const std::string& out);
/// The "request" lines of that output, in order.
std::vector<boost::json::object> requestLines(const std::string& out);

/// Options for running tarn with `home` as HOME and none of the caller's TARN_* or proxy
/// variables, plus `extra` variables.
ProcessOptions tarnEnv(const std::string& home,
                       const std::map<std::string, std::string>& extra = {});

/// The value after "  <label> : " in tarn's banner, or "" when the line is missing.
std::string bannerValue(const std::string& out, const std::string& label);

/// A request with `body` (sent for every method but GET and HEAD).
http::Request makeRequest(const std::string& method, const std::string& url,
                          const std::string& body = "", http::HeaderList headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Performs `makeRequest(...)` without a deadline beyond its timeout.
Result<http::Response> sendRequest(const std::string& method, const std::string& url,
                                   const std::string& body = "", http::HeaderList headers = {},
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Like sendRequest with a 15-second timeout, failing the test (and returning an empty
/// response) when the request does not complete.
http::Response sendExpectingAnswer(const std::string& method, const std::string& url,
                                   const std::string& body = "");

/// Polls `cond` every 10 ms until it holds or `limit` passes; returns its last value.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

} // namespace tarn::testing
