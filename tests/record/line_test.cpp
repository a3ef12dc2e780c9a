// A recording's line keeps every byte of the exchange, and a faulty line says what is wrong.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "exchanges.h"

namespace tarn::record {
namespace {

using testing::mixedExchanges;

// Compares field by field so that a failure names the field. It covers each field the builders in
// exchanges.h set; a new field of Exchange has to be added here too, or its loss would go
// unnoticed.
void expectSame(const Exchange& a, const Exchange& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(a.sessionId, b.sessionId);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.sourceId, b.sourceId);
  EXPECT_EQ(a.signatureStatus, b.signatureStatus);
  EXPECT_EQ(a.signature, b.signature);
  EXPECT_EQ(a.sessionName, b.sessionName);
  EXPECT_EQ(a.route, b.route);
  EXPECT_EQ(a.method, b.method);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.query, b.query);
  EXPECT_EQ(a.requestHeaders, b.requestHeaders);
  EXPECT_EQ(a.requestBody, b.requestBody);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.responseHeaders, b.responseHeaders);
  EXPECT_EQ(a.responseBody, b.responseBody);
  EXPECT_EQ(a.latencyMs, b.latencyMs);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.truncated, b.truncated);
  EXPECT_EQ(a.replayOf, b.replayOf);
  EXPECT_EQ(a.edited, b.edited);
}

TEST(RecordLine, EveryKindOfExchangeComesBackExactly) {
  for (const Exchange& ex : mixedExchanges()) {
    SCOPED_TRACE(ex.id);
    const std::string line = encodeLine(ex);
    ASSERT_EQ(line.back(), '\n');
    // The first newline is also the last byte, so newlines inside bodies must be escaped. The
    // binary exchange, which holds every byte value, puts this to the test.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per exchange";
    // The type comes first in the line, ahead of the exchange's own fields.
    EXPECT_EQ(line.rfind("{\"type\":\"exchange\",", 0), 0u);
    // The decoder is handed the line without its newline.
    auto back = decodeLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << back.error().text;
    expectSame(*back, ex);
  }
}

TEST(RecordLine, TextStaysReadableAndOtherBytesGoInBase64) {
  auto v = mixedExchanges();
  auto json = boost::json::parse(encodeLine(v[0])).as_object();
  EXPECT_EQ(json["request"].as_object()["body"].as_string(), "{\"caf\xc3\xa9\":\"<b>&\",\"n\":1}");
  auto bin = boost::json::parse(encodeLine(v[2])).as_object();
  // A body is stored under one key or the other, so a reader can tell text from base64 by which
  // key is present.
  EXPECT_FALSE(bin["request"].as_object().contains("body"));
  EXPECT_EQ(
      base64::decodeLenient(std::string_view(bin["request"].as_object()["bodyBase64"].as_string()))
          .bytes,
      testing::allBytes());
  // Entry 5 has a path that is not UTF-8 and no headers. The path moves to its own base64 key, and
  // the missing headers are written as null, which keeps them apart from an empty list.
  auto odd = boost::json::parse(encodeLine(v[5])).as_object();
  EXPECT_TRUE(odd["request"].as_object().contains("pathBase64"));
  EXPECT_TRUE(odd["request"].as_object()["headers"].is_null());
}

TEST(RecordLine, FaultyLinesNameTheirFault) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  // Each line gets one step further than the simpler ones: valid JSON, then an object, the right
  // type, a request, a method, and then the single fields. The deep one is well formed, but its 40
  // arrays inside the object are more nesting than the decoder accepts.
  const std::vector<Case> cases = {
      {"not json", "{\"type\":\"exch", "not JSON"},
      {"array", "[1,2]", "not a JSON object"},
      {"other type", "{\"type\":\"note\"}", "not an exchange (type \"note\")"},
      {"no request", "{\"type\":\"exchange\"}", "no \"request\""},
      {"no method", "{\"type\":\"exchange\",\"request\":{}}", "the request has no method"},
      {"bad base64",
       "{\"type\":\"exchange\",\"request\":{\"method\":\"GET\",\"bodyBase64\":\"@@\"}}",
       "\"bodyBase64\": illegal base64"},
      {"header not a pair",
       "{\"type\":\"exchange\",\"request\":{\"method\":\"GET\",\"headers\":[[\"a\"]]}}",
       "a header line is not [name, value]"},
      {"status a string",
       "{\"type\":\"exchange\",\"request\":{\"method\":\"GET\"},\"response\":{\"status\":\"200\"}}",
       "\"status\" is not a number"},
      {"deep", "{\"type\":\"exchange\",\"x\":" + std::string(40, '[') + std::string(40, ']') + "}",
       "not JSON"},
  };
  for (const auto& c : cases) {
    auto r = decodeLine(c.line);
    ASSERT_FALSE(r) << c.name;
    // Only the start of the message is compared, so the decoder may add detail after it.
    EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << c.name << ": " << r.error().text;
  }
}

// Follows one forward into an exchange and back into a request. The added header stands for a
// credential: its name has to show up as edited, while its value must not reach the recording.
TEST(RecordLine, FromAForwardKeepsTheSessionAndOnlyTheNamesOfEditedHeaders) {
  IncomingRequest req;
  req.RequestID = "r1";
  req.Method = "POST";
  req.Path = "/p";
  req.QueryString = "x=1";
  req.Headers = HeaderMap{{"b", "2"}, {"a", "1"}};
  req.RawBody = "body";
  req.SignatureStatus = "invalid";
  ForwardResult res;
  res.StatusCode = 201;
  res.Headers = HeaderMap{{"x", "y"}};
  res.RawBody = "answer";
  res.LatencyMs = 12;
  auto sent = std::make_shared<SentHeaders>();
  // The value is present in what was sent, so the search for it in the encoded line below has
  // something to find if it leaks.
  sent->Headers = {{"x-gateway-key", "secret-value"}};
  sent->Added = {"x-gateway-key"};
  res.Sent = sent;
  res.Route = "payments";
  // A default time point is the clock's epoch, which gives a fixed time text with no fraction.
  const auto ex = fromForward(req, res, {"sess", "listen", "http://t"},
                              std::chrono::system_clock::time_point{});
  EXPECT_EQ(ex.time, "1970-01-01T00:00:00Z");
  EXPECT_EQ(ex.sessionId, "sess");
  EXPECT_EQ(ex.mode, "listen");
  EXPECT_EQ(ex.route, "payments");
  EXPECT_EQ(ex.signatureStatus, "invalid");
  // The map was filled with b before a; the lines come out sorted by name.
  EXPECT_EQ(*ex.requestHeaders, (HeaderLines{{"a", "1"}, {"b", "2"}}));
  // Compares the shared handles and not the text, so an equal copy would fail.
  EXPECT_EQ(ex.requestBody.shared(), req.RawBody.shared()) << "bodies are shared, not copied";
  EXPECT_EQ(ex.edited, std::vector<std::string>{"x-gateway-key"});
  EXPECT_EQ(encodeLine(ex).find("secret-value"), std::string::npos);

  const auto again = toRequest(ex);
  // Turning the lines back into a map loses nothing here, as no name occurs twice.
  EXPECT_EQ(*again.Headers, *req.Headers);
  EXPECT_EQ(again.RawBody, req.RawBody);
  EXPECT_EQ(again.QueryString, "x=1");
  // A map has one value per name, so repeated lines are joined with a comma and a space, in their
  // order.
  EXPECT_EQ(joinHeaders({{"x-dup", "one"}, {"x-dup", "two"}}), (HeaderMap{{"x-dup", "one, two"}}));
}

} // namespace
} // namespace tarn::record
