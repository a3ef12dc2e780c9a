// Reading scheme words, secrets and the signature headers themselves.

#include <gtest/gtest.h>

#include "cases.h"

namespace tarn::signature {
namespace {

using namespace testing;

TEST(ParseScheme, WordsAndGenericOptions) {
  const struct {
    const char* text;
    const char* name; // schemeName of the result; nullptr: an error
  } rows[] = {
      {"stripe", "stripe"},
      {"Stripe", "stripe"},
      {"standard-webhooks", "standard-webhooks"},
      {"svix", "svix"},
      {"github", "github"},
      {"slack", "slack"},
      {"shopify", "shopify"},
      {"hmac:X-Signature", "hmac:X-Signature:sha256:hex"},
      {"hmac:X-Signature:sha1", "hmac:X-Signature:sha1:hex"},
      {"hmac:X-Signature:SHA256:base64", "hmac:X-Signature:sha256:base64"},
      {"hmac:X-Sig:sha256:hex:sha256=", "hmac:X-Sig:sha256:hex:sha256="},
      {"hmac:X-Sig:sha256:hex:a:b", "hmac:X-Sig:sha256:hex:a:b"},
      {"hmac", nullptr},
      {"hmac:", nullptr},
      {"hmac:Bad Header", nullptr},
      {"hmac:X-Sig:md5", nullptr},
      {"hmac:X-Sig:sha1:base32", nullptr},
      {"stripe:extra", nullptr},
      {"paypal", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto s = parseScheme(r.text);
    if (!r.name) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().text.find("signature scheme"), std::string::npos) << s.error().text;
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(schemeName(*s), r.name);
    EXPECT_EQ(schemeName(parseScheme(schemeName(*s)).value()), r.name);
  }
}

TEST(SecretParse, WrongFormsAreRefusedWithoutShowingTheSecret) {
  const struct {
    const char* scheme;
    const char* secret;
    bool ok;
  } rows[] = {
      {"stripe", "whsec_anything goes", true},
      {"github", "", false},
      {"standard-webhooks", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", true},
      {"standard-webhooks", "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", true},
      {"standard-webhooks", "whsec_not*base64!", false},
      {"standard-webhooks", "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaS", false}, // cut short
      {"svix", "whpk_c2hvcnQ=", false},                                      // not 32 bytes
      {"svix", "whsk_c2hvcnQ=", false},
      // 64 bytes whose second half is not the first half's public key.
      {"svix",
       "whsk_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
       "==",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.scheme) + " " + r.secret);
    auto k = Secret::parse(scheme(r.scheme), r.secret);
    ASSERT_EQ(k.ok(), r.ok);
    if (!r.ok && *r.secret) {
      const std::string body = std::string(r.secret).substr(5);
      EXPECT_EQ(k.error().text.find(body), std::string::npos) << k.error().text;
    }
  }
}

TEST(HeaderParsers, StripeItems) {
  auto h = detail::parseStripeHeader("t=12, v1=aa,v0=bb,v1=cc,=x,junk,t2=3");
  ASSERT_TRUE(h.timestamp);
  EXPECT_EQ(*h.timestamp, 12);
  EXPECT_EQ(h.v1, (std::vector<std::string>{"aa", "cc"}));
  EXPECT_FALSE(detail::parseStripeHeader("t=12x,v1=aa").timestamp);
  EXPECT_FALSE(detail::parseStripeHeader("").timestamp);
}

TEST(HeaderParsers, StandardEntries) {
  auto e = detail::parseStandardSignatures("v1,AAAA  v1a,//// v1,not-base64 v2,AA==");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[0].version, "v1");
  EXPECT_EQ((*e)[0].bytes, std::string(3, '\0'));
  EXPECT_EQ((*e)[1].version, "v1a");
  EXPECT_EQ((*e)[2].version, "v2");
  EXPECT_FALSE(detail::parseStandardSignatures("garbage"));
  EXPECT_FALSE(detail::parseStandardSignatures(",AAAA"));
  EXPECT_FALSE(detail::parseStandardSignatures(""));
}

TEST(HeaderParsers, NumbersHexAndBase64AreStrict) {
  EXPECT_EQ(detail::parseUnixSeconds("1767225600"), 1767225600);
  EXPECT_EQ(detail::parseUnixSeconds("-5"), -5);
  for (const char* bad : {"", "-", "+5", " 5", "5 ", "1e9", "1234567890123456789"})
    EXPECT_FALSE(detail::parseUnixSeconds(bad)) << bad;
  EXPECT_EQ(detail::hexDecode("00fF"), std::string("\x00\xff", 2));
  for (const char* bad : {"0", "0g", "zz"})
    EXPECT_FALSE(detail::hexDecode(bad)) << bad;
  EXPECT_EQ(detail::base64Decode("aGk="), "hi");
  for (const char* bad : {"", "aGk", "aGl=", "aG\nk=", "a-k="})
    EXPECT_FALSE(detail::base64Decode(bad)) << bad;
}

} // namespace
} // namespace tarn::signature
