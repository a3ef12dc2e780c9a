// Signing: the headers each scheme writes, and how fresh ones replace a request's old ones.

#include <regex>

#include <gtest/gtest.h>

#include "cases.h"

namespace tarn::signature {
namespace {

using namespace testing;

TEST(Sign, HeadersInEachProvidersForm) {
  const struct {
    const char* scheme;
    const char* secret;
    std::vector<std::pair<std::string, std::string>> pattern; // name, value regex
  } rows[] = {
      {"stripe", "sk", {{"Stripe-Signature", "t=1767225600,v1=[0-9a-f]{64}"}}},
      {"standard-webhooks",
       "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
       {{"webhook-id", "msg_[0-9a-f]{24}"},
        {"webhook-timestamp", "1767225600"},
        {"webhook-signature", "v1,[A-Za-z0-9+/]{43}="}}},
      {"svix",
       "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
       {{"svix-id", "msg_[0-9a-f]{24}"},
        {"svix-timestamp", "1767225600"},
        {"svix-signature", "v1,[A-Za-z0-9+/]{43}="}}},
      {"github",
       "gh",
       {{"X-Hub-Signature-256", "sha256=[0-9a-f]{64}"}, {"X-Hub-Signature", "sha1=[0-9a-f]{40}"}}},
      {"slack",
       "sl",
       {{"X-Slack-Request-Timestamp", "1767225600"}, {"X-Slack-Signature", "v0=[0-9a-f]{64}"}}},
      {"shopify", "sh", {{"X-Shopify-Hmac-Sha256", "[A-Za-z0-9+/]{43}="}}},
      {"hmac:X-Sig:sha1:base64:sha1=", "h", {{"X-Sig", "sha1=[A-Za-z0-9+/]{27}="}}},
      {"hmac:X-Sig", "h", {{"X-Sig", "[0-9a-f]{64}"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.scheme);
    const Scheme s = scheme(r.scheme);
    auto headers = sign("{}", s, secret(s, r.secret), kNow).value();
    ASSERT_EQ(headers.size(), r.pattern.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
      EXPECT_EQ(headers[i].first, r.pattern[i].first);
      EXPECT_TRUE(std::regex_match(headers[i].second, std::regex(r.pattern[i].second)))
          << headers[i].second;
    }
  }
}

TEST(Sign, MessageIdIsKeptWhenGivenAndFreshOtherwise) {
  const Scheme s = scheme("standard-webhooks");
  const Secret k = secret(s, "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  EXPECT_EQ(sign("x", s, k, kNow, "msg_keep").value()[0].second, "msg_keep");
  EXPECT_NE(sign("x", s, k, kNow).value()[0].second, sign("x", s, k, kNow).value()[0].second);
}

TEST(Sign, ReplaceHeadersDropsEveryOldSignatureHeaderInAnyCase) {
  const Scheme s = scheme("standard-webhooks");
  const Secret k = secret(s, "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  HeaderMap old{{"Content-Type", "application/json"},
                {"Webhook-Id", "msg_1"},
                {"WEBHOOK-SIGNATURE", "v1,stale"},
                {"svix-signature", "v1,stale"},
                {"X-Other", "kept"}};
  IncomingRequest req;
  req.Headers = old;
  EXPECT_EQ(messageId(req.Headers), "msg_1");
  req.RawBody = "edited";
  req.Headers = replaceHeaders(req.Headers, s, sign("edited", s, k, kNow, "msg_1").value());
  const HeaderMap want{{"Content-Type", "application/json"},
                       {"X-Other", "kept"},
                       {"webhook-id", "msg_1"},
                       {"webhook-signature", req.Headers->at("webhook-signature")},
                       {"webhook-timestamp", "1767225600"}};
  EXPECT_EQ(*req.Headers, want);
  EXPECT_EQ(verify(req, s, k, kNow).outcome, Outcome::Valid);

  // Nothing to replace: the fresh headers alone.
  const Scheme gh = scheme("github");
  EXPECT_EQ(replaceHeaders(std::nullopt, gh, {{"X-Hub-Signature-256", "sha256=0"}}).size(), 1u);
}

} // namespace
} // namespace tarn::signature
