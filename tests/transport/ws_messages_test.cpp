// The JSON messages of the WebSocket transport.

#include <gtest/gtest.h>

#include "transport/ws_messages.h"

namespace tarn::transport::detail {
namespace {

// Whole strings are compared, so key order, escaping and the closing line feed are all pinned.
// Fields left unset are still written: no subdomain is given here, yet the register message
// carries it as an empty string.
TEST(WsMessages, OutgoingMessagesHaveSortedKeysAndOneLineFeed) {
  Options o;
  o.APIKey = "k<&>";
  o.Mode = "listen";
  o.SourceID = "src_1";
  o.LocalTarget = "http://127.0.0.1:9000";
  EXPECT_EQ(
      wsRegisterMessage(o),
      "{\"apiKey\":\"k\\u003c\\u0026\\u003e\",\"localTarget\":\"http://127.0.0.1:9000\","
      "\"mode\":\"listen\",\"sourceId\":\"src_1\",\"subdomain\":\"\",\"type\":\"register\"}\n");
  EXPECT_EQ(wsPingMessage(1700000000123), "{\"timestampMs\":1700000000123,\"type\":\"ping\"}\n");

  // With no headers set the message says null rather than {}, and the empty error and body stay in
  // as empty strings.
  ForwardResult bare;
  bare.RequestID = "r1";
  bare.StatusCode = 204;
  bare.LatencyMs = 7;
  EXPECT_EQ(wsResponseMessage(bare),
            "{\"error\":\"\",\"headers\":null,\"latencyMs\":7,\"rawBodyBase64\":\"\","
            "\"requestId\":\"r1\",\"statusCode\":204,\"type\":\"http_response\"}\n");

  ForwardResult full = bare;
  full.StatusCode = 502;
  // Given with x-b first, but expected with content-type first: header names are sorted like the
  // message's own keys.
  full.Headers = HeaderMap{{"x-b", "2"}, {"content-type", "text/plain"}};
  // The literal is split because \xff would otherwise take the following "ab" as more hex digits.
  // The length 4 is needed because the body starts with a zero byte, which would end a C string at
  // once. Bytes 00 ff 61 62 encode to AP9hYg==.
  full.RawBody = std::string("\x00\xff"
                             "ab",
                             4);
  full.Error = "dial tcp: refused";
  EXPECT_EQ(wsResponseMessage(full),
            "{\"error\":\"dial tcp: refused\",\"headers\":{\"content-type\":\"text/plain\","
            "\"x-b\":\"2\"},\"latencyMs\":7,\"rawBodyBase64\":\"AP9hYg==\",\"requestId\":\"r1\","
            "\"statusCode\":502,\"type\":\"http_response\"}\n");
}

TEST(WsMessages, SessionMessageDecoding) {
  // A known field of the wrong type refuses the whole message, while null counts as absent and
  // unknown keys may hold anything.
  struct Row {
    const char* name;
    const char* text;
    bool ok;
  } rows[] = {
      {"not JSON", "hello", false},
      {"array", "[1,2]", false},
      {"string", "\"http_request\"", false},
      {"headers not an object", R"({"type":"http_request","headers":"a: b"})", false},
      {"header value not a string", R"({"type":"http_request","headers":{"a":1}})", false},
      {"type not a string", R"({"type":7})", false},
      {"body not a string", R"({"type":"http_request","rawBodyBase64":{}})", false},
      {"trailing garbage", R"({"type":"ping"} x)", false},
      {"unknown keys ignored", R"({"type":"pong","extra":[1,{"x":null}]})", true},
      {"nulls leave fields empty", R"({"type":null,"requestId":null,"headers":null})", true},
      {"top-level null", "null", true},
  };
  for (const auto& r : rows) {
    auto m = decodeWsSessionMessage(r.text);
    EXPECT_EQ(m.ok(), r.ok) << r.name;
    if (!m.ok()) {
      EXPECT_FALSE(m.error().text.empty()) << r.name;
    }
  }

  auto full = decodeWsSessionMessage(
      R"({"type":"http_request","requestId":"r9","method":"POST","path":"/hook","queryString":"a=1&b=2",)"
      R"("headers":{"Content-Type":"application/json","X-Empty":""},"rawBodyBase64":"eyJrIjoxfQ==",)"
      R"("sourceId":"src_2","signatureStatus":"valid"})");
  ASSERT_TRUE(full.ok()) << full.error().text;
  // The body is still base64 after the JSON is decoded; this second step turns eyJrIjoxfQ== into
  // the seven bytes {"k":1}.
  auto req = wsIncomingRequest(*full);
  EXPECT_EQ(req.RequestID, "r9");
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/hook");
  EXPECT_EQ(req.QueryString, "a=1&b=2");
  ASSERT_TRUE(req.Headers.has_value());
  EXPECT_EQ(*req.Headers, (HeaderMap{{"Content-Type", "application/json"}, {"X-Empty", ""}}));
  EXPECT_EQ(req.RawBody, "{\"k\":1}");
  EXPECT_EQ(req.SourceID, "src_2");
  EXPECT_EQ(req.SignatureStatus, "valid");

  // Null and {} must stay distinguishable: the first leaves the optional unset, the second sets it
  // to an empty map.
  auto noHeaders = decodeWsSessionMessage(R"({"type":"http_request","headers":null})");
  ASSERT_TRUE(noHeaders.ok());
  EXPECT_FALSE(noHeaders->headers.has_value());
  auto emptyHeaders = decodeWsSessionMessage(R"({"type":"http_request","headers":{}})");
  ASSERT_TRUE(emptyHeaders.ok());
  ASSERT_TRUE(emptyHeaders->headers.has_value());
  EXPECT_TRUE(emptyHeaders->headers->empty());
}

TEST(WsMessages, BodyDecodingKeepsTheGoodPrefix) {
  // Bad base64 never fails the message; it only shortens the body. Line breaks are skipped, and
  // decoding stops for good at the first bad group of four: aGVsbG8 yields "hel" from aGVs and
  // loses the unpadded bG8, and nothing after %%%% is picked up.
  struct Row {
    const char* b64;
    std::string want;
  } rows[] = {
      {"aGVsbG8gd29y", "hello wor"},
      {"aGVsbG8gd29y!!!!", "hello wor"},
      {"aGVs\r\nbG8g", "hello "},
      {"aGVsbG8", "hel"},
      {"%%%%aGVs", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    // Quoting escapes the row's CR and LF, as raw control characters are not valid inside a JSON
    // string.
    auto m = decodeWsSessionMessage(std::string(R"({"type":"http_request","rawBodyBase64":)") +
                                    json::quoted(r.b64) + "}");
    ASSERT_TRUE(m.ok()) << r.b64;
    EXPECT_EQ(wsIncomingRequest(std::move(*m)).RawBody, r.want) << r.b64;
  }
}

TEST(WsMessages, RegisterReplyDecoding) {
  auto ok = decodeWsRegisterReply(
      R"({"type":"registered","sessionId":"s","isStatic":false,"mode":"listen","sourceId":"src"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->type, "registered");
  EXPECT_EQ(ok->session.SessionID, "s");
  EXPECT_EQ(ok->session.Mode, "listen");
  EXPECT_EQ(ok->session.SourceID, "src");
  // The reply names no transport, so the field stays empty instead of getting a default.
  EXPECT_TRUE(ok->session.Transport.empty());

  // Unlike a damaged body, a number for isStatic, a boolean for message or JSON that breaks off is
  // an error.
  for (const char* bad : {R"({"type":"registered","isStatic":1})", R"({"message":false})", "{"}) {
    EXPECT_FALSE(decodeWsRegisterReply(bad).ok()) << bad;
  }
}

} // namespace
} // namespace tarn::transport::detail
