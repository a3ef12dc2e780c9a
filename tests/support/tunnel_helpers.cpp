#include "support/tunnel_helpers.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace tarn::testing {

std::vector<boost::json::object> jsonLines(const std::string& out) {
  std::vector<boost::json::object> objects;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << "not JSON: " << line;
    if (!ec && v.is_object())
      objects.push_back(v.as_object());
    else
      ADD_FAILURE() << "not an object: " << line;
  }
  return objects;
}

std::vector<boost::json::object> requestLines(const std::string& out) {
  std::vector<boost::json::object> lines;
  for (auto& o : jsonLines(out))
    if (const auto* type = o.if_contains("type"); type && type->is_string() && *type == "request")
      lines.push_back(std::move(o));
  return lines;
}

ProcessOptions tarnEnv(const std::string& home, const std::map<std::string, std::string>& extra) {
  ProcessOptions o;
  o.setEnv["HOME"] = home;
  o.unsetEnv = {"TARN_SERVER_URL", "TARN_API_KEY", "TARN_GRPC_ADDRESS", "TARN_RECONNECT",
                "http_proxy",      "HTTP_PROXY",   "https_proxy",       "HTTPS_PROXY",
                "all_proxy",       "ALL_PROXY"};
  for (const auto& [k, v] : extra)
    o.setEnv[k] = v;
  return o;
}

std::string bannerValue(const std::string& out, const std::string& label) {
  // The label goes in as regex text, and at least one space must stand before the colon. With
  // label "Mode", the line "  Mode   : tunnel" gives "tunnel", provided a newline ends it.
  std::regex re("  " + label + R"( +: ([^\n]*)\n)");
  std::smatch m;
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

http::Request makeRequest(const std::string& method, const std::string& url,
                          const std::string& body, http::HeaderList headers,
                          std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = body;
  req.sendBody = method != "GET" && method != "HEAD";
  req.timeout = timeout;
  return req;
}

Result<http::Response> sendRequest(const std::string& method, const std::string& url,
                                   const std::string& body, http::HeaderList headers,
                                   std::chrono::milliseconds timeout) {
  return http::perform(Context::background(),
                       makeRequest(method, url, body, std::move(headers), timeout));
}

http::Response sendExpectingAnswer(const std::string& method, const std::string& url,
                                   const std::string& body) {
  auto r = sendRequest(method, url, body, {}, std::chrono::seconds(15));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  // EXPECT_TRUE does not stop the test, so the caller carries on and needs a response to look at.
  return r.ok() ? *r : http::Response{};
}

} // namespace tarn::testing
