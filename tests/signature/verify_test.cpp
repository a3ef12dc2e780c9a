// Verdicts: every scheme accepts what it signed, over every kind of body; the providers'
// published examples check; and each way a request can be tampered with gets its verdict.

#include <functional>

#include <gtest/gtest.h>

#include "cases.h"

namespace tarn::signature {
namespace {

using namespace testing;
using std::chrono::seconds;

TEST(Verify, EverySchemeAcceptsWhatItSignedOverEveryBody) {
  for (const auto& c : kSchemes) {
    const Scheme s = scheme(c.word);
    const Secret k = secret(s, c.secret);
    for (const auto& b : bodies()) {
      SCOPED_TRACE(std::string(c.word) + " / " + b.name);
      const Verdict v = verify(signedRequest(s, k, b.bytes), s, k, kNow);
      EXPECT_EQ(v.outcome, Outcome::Valid) << v.text();
      EXPECT_EQ(v.text(), "valid");
      EXPECT_FALSE(v.checked.empty());
    }
  }
}

TEST(Verify, Ed25519KeysSignWithThePrivateAndVerifyWithThePublicKey) {
  // RFC 8032's first test key: seed and public key.
  const std::string seed = base64::encode(
      *detail::hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const std::string pub = base64::encode(
      *detail::hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const Scheme s = scheme("standard-webhooks");
  const Secret priv = secret(s, "whsk_" + seed);
  const Secret pubKey = secret(s, "whpk_" + pub);
  EXPECT_FALSE(pubKey.canSign());
  for (const auto& b : bodies()) {
    SCOPED_TRACE(b.name);
    IncomingRequest req = signedRequest(s, priv, b.bytes);
    EXPECT_EQ((*req.Headers)["webhook-signature"].substr(0, 4), "v1a,");
    EXPECT_EQ(verify(req, s, pubKey, kNow).outcome, Outcome::Valid);
    EXPECT_EQ(verify(req, s, priv, kNow).outcome, Outcome::Valid);
    // The same key material as HMAC secret reads the v1a entry as no match.
    EXPECT_EQ(verify(req, s, secret(s, "whsec_" + pub), kNow).fault, Fault::NoMatch);
  }
  EXPECT_FALSE(sign("x", s, pubKey, kNow).ok());
}

TEST(Verify, ProvidersPublishedExamples) {
  struct Row {
    const char* name;
    const char* scheme;
    const char* secret;
    HeaderMap headers;
    std::string body;
    Clock::time_point now;
  };
  const Row rows[] = {
      {"github docs",
       "github",
       "It's a Secret to Everybody",
       {{"x-hub-signature-256",
         "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17"}},
       "Hello, World!",
       kNow},
      {"svix docs",
       "svix",
       "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw",
       {{"svix-id", "msg_p5jXN8AQM9LWM0D4loKWxJek"},
        {"svix-timestamp", "1614265330"},
        {"svix-signature", "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE="}},
       R"({"test": 2432232314})",
       Clock::time_point(seconds(1614265330))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Scheme s = scheme(r.scheme);
    IncomingRequest req;
    req.Headers = r.headers;
    req.RawBody = r.body;
    const Verdict v = verify(req, s, secret(s, r.secret), r.now);
    EXPECT_EQ(v.outcome, Outcome::Valid) << v.text();
  }
}

void setHeader(IncomingRequest& r, const std::string& name, const std::string& value) {
  (*r.Headers)[name] = value;
}
void dropHeader(IncomingRequest& r, const std::string& name) {
  r.Headers->erase(name);
}
void flipBodyByte(IncomingRequest& r) {
  std::string b = r.RawBody.str();
  b[b.size() / 2] ^= 0x01;
  r.RawBody = std::move(b);
}
std::string header(const IncomingRequest& r, const std::string& name) {
  return r.Headers->at(name);
}

TEST(Verify, TamperedRequestsGetTheirVerdict) {
  const std::string body = "{\"amount\":4200,\"note\":\"caf\xc3\xa9\"}";
  struct Row {
    const char* name;
    const char* scheme;
    const char* secret;
    std::int64_t signedAgo; // seconds before now
    std::function<void(IncomingRequest&)> tamper;
    Outcome outcome;
    Fault fault;
    std::int64_t age = 0;
    const char* verifySecret = nullptr; // another secret to check with
  };
  const char* std_ = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
  const auto none = [](IncomingRequest&) {};
  const Row rows[] = {
      // Stripe
      {"stripe one body byte", "stripe", "sk", 0, flipBodyByte, Outcome::Invalid, Fault::NoMatch},
      {"stripe stale", "stripe", "sk", 301, none, Outcome::Invalid, Fault::Timestamp, 301},
      {"stripe at the tolerance", "stripe", "sk", 300, none, Outcome::Valid, Fault::None},
      {"stripe ahead of the clock", "stripe", "sk", -3600, none, Outcome::Valid, Fault::None},
      {"stripe stale and tampered", "stripe", "sk", 900, flipBodyByte, Outcome::Invalid,
       Fault::NoMatch},
      {"stripe missing header", "stripe", "sk", 0,
       [](IncomingRequest& r) { dropHeader(r, "Stripe-Signature"); }, Outcome::Unsigned,
       Fault::None},
      {"stripe two signatures one valid", "stripe", "sk", 0,
       [](IncomingRequest& r) {
         std::string v = header(r, "Stripe-Signature");
         const auto at = v.find(",v1=");
         setHeader(r, "Stripe-Signature",
                   v.substr(0, at) + ",v1=" + std::string(64, 'a') + v.substr(at));
       },
       Outcome::Valid, Fault::None},
      {"stripe upper-case hex", "stripe", "sk", 0,
       [](IncomingRequest& r) {
         std::string v = header(r, "Stripe-Signature");
         for (auto i = v.find("v1=") + 3; i < v.size(); ++i)
           v[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[i])));
         setHeader(r, "Stripe-Signature", v);
       },
       Outcome::Invalid, Fault::NoMatch},
      {"stripe no t", "stripe", "sk", 0,
       [](IncomingRequest& r) { setHeader(r, "Stripe-Signature", "v1=" + std::string(64, 'a')); },
       Outcome::Invalid, Fault::BadFormat},
      {"stripe only v0", "stripe", "sk", 0,
       [](IncomingRequest& r) { setHeader(r, "Stripe-Signature", "t=1767225600,v0=abc"); },
       Outcome::Invalid, Fault::BadFormat},
      {"stripe other secret", "stripe", "sk", 0, none, Outcome::Invalid, Fault::NoMatch, 0, "sk2"},
      {"stripe header name in other case", "stripe", "sk", 0,
       [](IncomingRequest& r) {
         const std::string v = header(r, "Stripe-Signature");
         dropHeader(r, "Stripe-Signature");
         setHeader(r, "stripe-signature", v);
       },
       Outcome::Valid, Fault::None},
      // Standard Webhooks
      {"standard one body byte", "standard-webhooks", std_, 0, flipBodyByte, Outcome::Invalid,
       Fault::NoMatch},
      {"standard stale", "standard-webhooks", std_, 301, none, Outcome::Invalid, Fault::Timestamp,
       301},
      {"standard ahead", "standard-webhooks", std_, -301, none, Outcome::Invalid, Fault::Timestamp,
       -301},
      {"standard stale and tampered: the time is checked first", "standard-webhooks", std_, 900,
       flipBodyByte, Outcome::Invalid, Fault::Timestamp, 900},
      {"standard missing signature", "standard-webhooks", std_, 0,
       [](IncomingRequest& r) { dropHeader(r, "webhook-signature"); }, Outcome::Unsigned,
       Fault::None},
      {"standard missing id", "standard-webhooks", std_, 0,
       [](IncomingRequest& r) { dropHeader(r, "webhook-id"); }, Outcome::Invalid, Fault::NoHeader},
      {"standard missing timestamp", "standard-webhooks", std_, 0,
       [](IncomingRequest& r) { dropHeader(r, "webhook-timestamp"); }, Outcome::Invalid,
       Fault::NoHeader},
      {"standard timestamp not a number", "standard-webhooks", std_, 0,
       [](IncomingRequest& r) { setHeader(r, "webhook-timestamp", "1767225600.5"); },
       Outcome::Invalid, Fault::BadFormat},
      {"standard other id", "standard-webhooks", std_, 0,
       [](IncomingRequest& r) { setHeader(r, "webhook-id", "msg_other"); }, Outcome::Invalid,
       Fault::NoMatch},
      {"standard two signatures one valid", "standard-webhooks", std_, 0,
       [](IncomingRequest& r) {
         setHeader(r, "webhook-signature",
                   "v1,AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= " +
                       header(r, "webhook-signature"));
       },
       Outcome::Valid, Fault::None},
      {"standard signature of another version", "standard-webhooks", std_, 0,
       [](IncomingRequest& r) {
         setHeader(r, "webhook-signature", "v2," + header(r, "webhook-signature").substr(3));
       },
       Outcome::Invalid, Fault::NoMatch},
      {"standard signature unreadable", "standard-webhooks", std_, 0,
       [](IncomingRequest& r) { setHeader(r, "webhook-signature", "garbage"); }, Outcome::Invalid,
       Fault::BadFormat},
      {"standard secret of the wrong form: a public key for an HMAC signature", "standard-webhooks",
       std_, 0, none, Outcome::Invalid, Fault::NoMatch, 0,
       "whpk_11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
      {"svix headers under the standard scheme", "svix", std_, 0, none, Outcome::Valid,
       Fault::None},
      // GitHub, Slack, Shopify, generic
      {"github one body byte", "github", "gh", 0, flipBodyByte, Outcome::Invalid, Fault::NoMatch},
      {"github missing header", "github", "gh", 0,
       [](IncomingRequest& r) { dropHeader(r, "X-Hub-Signature-256"); }, Outcome::Unsigned,
       Fault::None},
      {"github sha1 form in the sha256 header", "github", "gh", 0,
       [](IncomingRequest& r) {
         setHeader(r, "X-Hub-Signature-256", header(r, "X-Hub-Signature"));
       },
       Outcome::Invalid, Fault::BadFormat},
      {"github other secret", "github", "gh", 0, none, Outcome::Invalid, Fault::NoMatch, 0, "hg"},
      {"slack stale", "slack", "sl", 301, none, Outcome::Invalid, Fault::Timestamp, 301},
      {"slack ahead", "slack", "sl", -301, none, Outcome::Invalid, Fault::Timestamp, -301},
      {"slack one body byte", "slack", "sl", 0, flipBodyByte, Outcome::Invalid, Fault::NoMatch},
      {"slack missing timestamp", "slack", "sl", 0,
       [](IncomingRequest& r) { dropHeader(r, "X-Slack-Request-Timestamp"); }, Outcome::Invalid,
       Fault::NoHeader},
      {"slack missing signature", "slack", "sl", 0,
       [](IncomingRequest& r) { dropHeader(r, "X-Slack-Signature"); }, Outcome::Unsigned,
       Fault::None},
      {"slack signature without v0=", "slack", "sl", 0,
       [](IncomingRequest& r) {
         setHeader(r, "X-Slack-Signature", header(r, "X-Slack-Signature").substr(3));
       },
       Outcome::Invalid, Fault::BadFormat},
      {"shopify one body byte", "shopify", "sh", 0, flipBodyByte, Outcome::Invalid, Fault::NoMatch},
      {"shopify hex instead of base64", "shopify", "sh", 0,
       [](IncomingRequest& r) { setHeader(r, "X-Shopify-Hmac-Sha256", std::string(64, 'a')); },
       Outcome::Invalid, Fault::BadFormat},
      {"hmac one body byte", "hmac:X-Sig:sha1:base64:sha1=", "h", 0, flipBodyByte, Outcome::Invalid,
       Fault::NoMatch},
      {"hmac without its prefix", "hmac:X-Sig:sha1:base64:sha1=", "h", 0,
       [](IncomingRequest& r) { setHeader(r, "X-Sig", header(r, "X-Sig").substr(5)); },
       Outcome::Invalid, Fault::BadFormat},
      {"hmac hex in either case", "hmac:X-Sig", "h", 0,
       [](IncomingRequest& r) {
         std::string v = header(r, "X-Sig");
         for (auto& c : v)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         setHeader(r, "X-Sig", v);
       },
       Outcome::Valid, Fault::None},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Scheme s = scheme(r.scheme);
    IncomingRequest req = signedRequest(s, secret(s, r.secret), body, kNow - seconds(r.signedAgo));
    r.tamper(req);
    const Verdict v = verify(req, s, secret(s, r.verifySecret ? r.verifySecret : r.secret), kNow);
    EXPECT_EQ(v.outcome, r.outcome) << v.text();
    EXPECT_EQ(v.fault, r.fault) << v.text();
    EXPECT_EQ(v.ageSeconds, r.age);
    if (v.fault == Fault::NoHeader || v.fault == Fault::BadFormat) {
      EXPECT_FALSE(v.detail.empty());
    }
  }
}

TEST(Verify, VerdictTexts) {
  const struct {
    Verdict v;
    const char* text;
  } rows[] = {
      {{Outcome::Valid}, "valid"},
      {{Outcome::Unsigned}, "unsigned"},
      {{Outcome::Invalid, Fault::NoMatch}, "invalid: no matching signature"},
      {{Outcome::Invalid, Fault::NoHeader, "webhook-id"}, "invalid: no header (webhook-id)"},
      {{Outcome::Invalid, Fault::Timestamp, {}, 412},
       "invalid: timestamp outside tolerance (412s old)"},
      {{Outcome::Invalid, Fault::Timestamp, {}, -30},
       "invalid: timestamp outside tolerance (30s ahead)"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.v.text(), r.text);
}

TEST(Verify, NoHeadersAtAllIsUnsigned) {
  for (const auto& c : kSchemes) {
    SCOPED_TRACE(c.word);
    const Scheme s = scheme(c.word);
    IncomingRequest req; // Headers absent: the relay sent none
    req.RawBody = "x";
    EXPECT_EQ(verify(req, s, secret(s, c.secret), kNow).outcome, Outcome::Unsigned);
  }
}

} // namespace
} // namespace tarn::signature
