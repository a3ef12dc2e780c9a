#pragma once
// What the signature tests share: a clock, the bodies every scheme is tried with, and one
// secret of the right form per scheme.

#include <chrono>
#include <string>
#include <vector>

#include "signature/signature.h"

namespace tarn::signature::testing {

using Clock = std::chrono::system_clock;
inline const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1767225600));

struct Body {
  const char* name;
  std::string bytes;
};

inline std::vector<Body> bodies() {
  std::string binary;
  for (int i = 0; i < 256; ++i)
    binary.push_back(static_cast<char>(i));
  std::string big(1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return {
      {"empty", ""},
      {"json", R"({"id":"evt_1","type":"charge.succeeded"})"},
      {"utf8", "{\"name\":\"Zo\xc3\xab \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89\"}"},
      {"binary", binary},
      {"mebibyte", big},
  };
}

struct SchemeCase {
  const char* word;
  const char* secret;
};

// Standard Webhooks secrets are base64; the others are used as the text they are.
inline const std::vector<SchemeCase> kSchemes = {
    {"stripe", "whsec_stripe_test_secret"},
    {"standard-webhooks", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"},
    {"svix", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"},
    {"github", "It's a Secret to Everybody"},
    {"slack", "8f742231b10e8888abcd99yyyzzz85a5"},
    {"shopify", "shpss_0123456789abcdef"},
    {"hmac:X-Signature", "generic secret"},
    {"hmac:X-Signature:sha1:base64:sha1=", "generic secret"},
};

inline Scheme scheme(const char* word) {
  return parseScheme(word).value();
}
inline Secret secret(const Scheme& s, std::string_view text) {
  return Secret::parse(s, text).value();
}

/// A request signed with `scheme` at `at`.
inline IncomingRequest signedRequest(const Scheme& s, const Secret& k, std::string body,
                                     Clock::time_point at = kNow) {
  IncomingRequest req;
  req.Method = "POST";
  req.Path = "/hooks";
  HeaderMap h{{"content-type", "application/json"}};
  const auto fresh = sign(body, s, k, at);
  for (const auto& [name, value] : fresh.value())
    h[name] = value;
  req.Headers = std::move(h);
  req.RawBody = std::move(body);
  return req;
}

} // namespace tarn::signature::testing
