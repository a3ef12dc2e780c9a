// HAR entries that keep the bytes, and the decoded form of compressed answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "exchanges.h"

namespace tarn::record {
namespace {

using testing::gzip;
using testing::mixedExchanges;

// The document goes back in through the general parser, which has to recognise the format itself.
// Fields are compared one at a time so that a failure names the field.
TEST(Har, ARoundTripKeepsEveryByteOfEveryKindOfExchange) {
  const auto v = mixedExchanges();
  auto back = parse(harDocument(v, "0.3.0"));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->format, "har");
  // Equal sizes are required before the loop, which indexes both lists together.
  ASSERT_EQ(back->exchanges.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(v[i].id);
    const auto& a = back->exchanges[i];
    EXPECT_EQ(a.id, v[i].id);
    EXPECT_EQ(a.method, v[i].method);
    EXPECT_EQ(a.path, v[i].path);
    EXPECT_EQ(a.query, v[i].query);
    EXPECT_EQ(a.target, v[i].target);
    EXPECT_EQ(a.requestBody, v[i].requestBody);
    EXPECT_EQ(a.status, v[i].status);
    EXPECT_EQ(a.responseHeaders, v[i].responseHeaders);
    EXPECT_EQ(a.responseBody, v[i].responseBody);
    EXPECT_EQ(a.error, v[i].error);
    EXPECT_EQ(a.truncated, v[i].truncated);
    EXPECT_EQ(a.signatureStatus, v[i].signatureStatus);
    EXPECT_EQ(a.signature, v[i].signature);
    EXPECT_EQ(a.sessionName, v[i].sessionName);
    EXPECT_EQ(a.route, v[i].route);
    EXPECT_EQ(a.requestHeaders.has_value(), v[i].requestHeaders.has_value());
    if (v[i].id != "failed") { // a header value that is not UTF-8 is shown repaired
      EXPECT_EQ(a.requestHeaders, v[i].requestHeaders);
    }
  }
}

TEST(Har, ACompressedAnswerCarriesBothForms) {
  // Entry 3 is the gzip one, whose stored body is the compressed bytes.
  const auto v = mixedExchanges();
  auto entry = boost::json::parse(harEntry(v[3])).as_object();
  auto content = entry["response"].as_object()["content"].as_object();
  const std::string decoded = "{\"zipped\":true}";
  EXPECT_EQ(content["text"].as_string(), decoded) << "a text body shows as text";
  EXPECT_EQ(content["size"].as_int64(), static_cast<std::int64_t>(decoded.size()));
  // Decoded size minus stored size, which is negative here: the text is 15 bytes, while gzip's
  // header and trailer alone take 18. Both are cast to signed first, or the subtraction would
  // wrap.
  EXPECT_EQ(content["compression"].as_int64(),
            static_cast<std::int64_t>(decoded.size()) -
                static_cast<std::int64_t>(v[3].responseBody.size()));
  // Compressing the text again need not give the same bytes, so the original ones travel in this
  // extra field.
  EXPECT_EQ(base64::decodeLenient(std::string_view(content["_rawBase64"].as_string())).bytes,
            v[3].responseBody.view());
  // bodySize counts the compressed bytes, unlike the content size above.
  EXPECT_EQ(entry["response"].as_object()["bodySize"].as_int64(),
            static_cast<std::int64_t>(v[3].responseBody.size()));

  // Entry 2 holds all 256 byte values, which is not valid UTF-8, so its request body goes in as
  // base64.
  auto bin = boost::json::parse(harEntry(v[2])).as_object();
  EXPECT_EQ(bin["request"].as_object()["postData"].as_object()["encoding"].as_string(), "base64");
  // The second argument takes the place of the recorded target; its trailing slash does not double
  // the one that starts the path.
  auto url = boost::json::parse(harEntry(v[0], "http://other:1/")).as_object();
  EXPECT_EQ(url["request"].as_object()["url"].as_string(),
            "http://other:1/hooks/orders?a=1&b=two+words");
}

TEST(Har, DecodesTheCodingsItKnowsWithinALimit) {
  const std::string text(10000, 'a');
  const std::string gz = gzip(text);
  struct Case {
    const char* name;
    std::string coding;
    std::string body;
    std::size_t limit;
    std::optional<std::string> want;
  };
  // There are no partial results: a limit of 100 against 10000 decoded bytes gives no value, not
  // the first 100. The coding's name decides, so gzip data labelled br stays undecoded, and an
  // empty body counts as a failure, not as empty text.
  const std::vector<Case> cases = {
      {"gzip", "gzip", gz, 1 << 20, text},
      {"x-gzip any case", " X-GZIP ", gz, 1 << 20, text},
      {"past the limit", "gzip", gz, 100, std::nullopt},
      {"cut short", "gzip", gz.substr(0, gz.size() / 2), 1 << 20, std::nullopt},
      {"not compressed", "gzip", "plain", 1 << 20, std::nullopt},
      {"brotli", "br", gz, 1 << 20, std::nullopt},
      {"empty", "gzip", "", 1 << 20, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decodeContent(c.coding, c.body, c.limit), c.want) << c.name;
}

} // namespace
} // namespace tarn::record
