// JSON bodies of the long-poll transport and the escaping of its session id.

#include <gtest/gtest.h>

#include "transport/detail.h"
#include "transport/poll_messages.h"

namespace tarn::transport::detail {
namespace {

// Fixes the text the long-poll client sends and accepts by calling the encoders, decoders and path
// escaper directly, with no relay involved. The encoding tests compare whole strings, so key
// order, the escaping of <, > and &, and the absence of the API key are held byte for byte. The
// decoding tests feed in sound and faulty bodies and check which are refused and what the accepted
// ones leave in the fields.
TEST(PollMessages, RegisterBodyHasEveryKeyInByteOrder) {
  Options o;
  o.APIKey = "never-in-the-body";
  o.Mode = "tunnel";
  o.LocalTarget = "http://localhost:3000/<a>&";
  EXPECT_EQ(pollRegisterBody(o), R"({"localTarget":"http://localhost:3000/\u003ca\u003e\u0026",)"
                                 R"("mode":"tunnel","sourceId":"","subdomain":""})");
}

TEST(PollMessages, ResponseBody) {
  ForwardResult withHeaders;
  withHeaders.RequestID = "r1";
  withHeaders.StatusCode = 200;
  withHeaders.Headers = HeaderMap{{"x-b", "2"}, {"content-type", "text/plain"}};
  // The explicit length keeps the zero byte, at which a plain C string would end. The two bytes 00
  // FF come out as AP8=.
  withHeaders.RawBody = std::string("\x00\xff", 2);
  withHeaders.LatencyMs = 12;
  ForwardResult bare;
  bare.RequestID = "r2";
  bare.StatusCode = 502;
  bare.Error = "dial tcp: refused";
  EXPECT_EQ(pollResponseBody(withHeaders),
            R"({"error":"","headers":{"content-type":"text/plain","x-b":"2"},"latencyMs":12,)"
            R"("rawBodyBase64":"AP8=","requestId":"r1","statusCode":200})");
  // A result without a header map writes null, and unset fields still appear as 0 or an empty
  // string, so both bodies carry the same six keys.
  EXPECT_EQ(pollResponseBody(bare),
            R"({"error":"dial tcp: refused","headers":null,"latencyMs":0,"rawBodyBase64":"",)"
            R"("requestId":"r2","statusCode":502})");
}

TEST(PollMessages, BatchDecoding) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Rows that must fail leave this at 0, since the size is compared only after a successful
    // decode.
    std::size_t count = 0;
  };
  const std::vector<Case> cases = {
      {"no requests key", "{}", true, 0},
      {"null requests", R"({"requests":null})", true, 0},
      {"two requests", R"({"requests":[{"requestId":"a"},{"requestId":"b","other":[1]}]})", true,
       2},
      {"empty body", "", false},
      {"html", "<html></html>", false},
      {"array at top", "[]", false},
      {"requests not an array", R"({"requests":{}})", false},
      {"header value not a string", R"({"requests":[{"headers":{"a":1}}]})", false},
      {"method not a string", R"({"requests":[{"method":7}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodePollBatch(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.count);
    }
  }
}

TEST(PollMessages, BatchFieldsAndLenientBody) {
  auto r = decodePollBatch(
      R"({"requests":[{"requestId":"id","method":"PUT","path":"/p","queryString":"q=1",)"
      R"("headers":{"X-A":"1"},"rawBodyBase64":"aGVs\nbG8=","sourceId":"s","signatureStatus":"ok"},)"
      R"({"rawBodyBase64":"aGVsbG8*d29y","headers":null}]})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 2u);
  const IncomingRequest& a = (*r)[0];
  EXPECT_EQ(a.RequestID, "id");
  EXPECT_EQ(a.Method, "PUT");
  EXPECT_EQ(a.Path, "/p");
  EXPECT_EQ(a.QueryString, "q=1");
  ASSERT_TRUE(a.Headers);
  EXPECT_EQ(a.Headers->at("X-A"), "1");
  EXPECT_EQ(a.RawBody, "hello"); // the line break is skipped
  EXPECT_EQ(a.SourceID, "s");
  EXPECT_EQ(a.SignatureStatus, "ok");
  // The group aGVs gives "hel". The next group, bG8*, holds a character outside the base64
  // alphabet, so nothing of it is kept, not even the "lo" it would start with, and the request
  // itself still decodes.
  EXPECT_EQ((*r)[1].RawBody, "hel"); // stops at the first faulty group
  EXPECT_FALSE((*r)[1].Headers);
}

TEST(PollMessages, SessionDecoding) {
  auto s =
      decodePollSession(R"({"sessionId":"s1","subdomain":"d","publicUrl":"u","pathUrl":"p",)"
                        R"("isStatic":true,"transport":"grpc","mode":"tunnel","sourceId":null,)"
                        R"("extra":{}})");
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->SessionID, "s1");
  EXPECT_EQ(s->PublicURL, "u");
  EXPECT_EQ(s->PathURL, "p");
  EXPECT_TRUE(s->IsStatic);
  EXPECT_EQ(s->Mode, "tunnel");
  // The reply held null here, which reads as an empty string and is not a type error.
  EXPECT_EQ(s->SourceID, "");
  EXPECT_TRUE(decodePollSession("{}").ok()); // nothing is validated
  for (const char* bad : {"", "null", "[1]", R"({"isStatic":"yes"})", R"({"sessionId":1})"})
    EXPECT_FALSE(decodePollSession(bad).ok()) << bad;
}

TEST(PollMessages, SessionIdEscaping) {
  // Escaping works byte by byte: the two-byte character C3 A9 turns into two escapes. The length
  // of 3 keeps the trailing zero byte in the input, which must come out as %00.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"sess_1-A.b~", "sess_1-A.b~"},
      {"$&+:=@", "$&+:=@"},
      {"a/b c", "a%2Fb%20c"},
      {"x;y,z?#%", "x%3By%2Cz%3F%23%25"},
      {std::string("\xc3\xa9\x00", 3), "%C3%A9%00"},
      {"", ""},
  };
  for (const auto& [in, out] : rows)
    EXPECT_EQ(escapePathSegment(in), out) << in;
}

} // namespace
} // namespace tarn::transport::detail
