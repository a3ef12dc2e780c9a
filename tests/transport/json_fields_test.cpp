// The relay's JSON fields as the WebSocket and the long-poll messages read them: one reader,
// each family with its own wording of a wrong-typed field and its own null header values.

#include <gtest/gtest.h>

#include "transport/poll_messages.h"
#include "transport/ws_messages.h"

namespace tarn::transport::detail {
namespace {

/// The error text of decoding `text`, empty when it decodes.
template <auto decode> std::string errorOf(std::string_view text) {
  auto r = decode(text);
  return r.ok() ? std::string() : r.error().text;
}
constexpr auto wsSession = errorOf<decodeWsSessionMessage>;
constexpr auto wsRegister = errorOf<decodeWsRegisterReply>;
constexpr auto pollBatch = errorOf<decodePollBatch>;
constexpr auto pollSession = errorOf<decodePollSession>;

TEST(JsonFields, EachFamilyKeepsItsWordingAndItsNullHeaderValues) {
  struct Row {
    const char* name;
    std::string (*decode)(std::string_view);
    const char* text;
    const char* error; // empty: decodes
  } rows[] = {
      {"ws string", wsSession, R"({"type":7})",
       "json: cannot read number as string in field \"type\""},
      {"ws bool", wsRegister, R"({"type":"registered","isStatic":"yes"})",
       "json: cannot read string as bool in field \"isStatic\""},
      {"ws header map", wsSession, R"({"headers":[]})",
       "json: cannot read array as object in field \"headers\""},
      {"ws header value", wsSession, R"({"headers":{"a":"1","b":true}})",
       "json: cannot read bool as object of strings in field \"headers\""},
      {"ws null header value", wsSession, R"({"headers":{"a":null}})", ""},
      {"ws first wrong field in reading order", wsSession, R"({"path":true,"method":1})",
       "json: cannot read number as string in field \"method\""},
      {"ws not an object", wsSession, "[1]", "json: message is not an object"},
      {"ws top-level null", wsSession, "null", ""},

      {"poll string", pollBatch, R"({"requests":[{"method":7}]})",
       "json: cannot read \"method\": not a string"},
      {"poll bool", pollSession, R"({"sessionId":"s","isStatic":"yes"})",
       "json: cannot read \"isStatic\": not a boolean"},
      {"poll requests", pollBatch, R"({"requests":{}})",
       "json: cannot read \"requests\": not an array"},
      {"poll header map", pollBatch, R"({"requests":[{"headers":"a: b"}]})",
       "json: cannot read \"headers\": not an object of strings"},
      {"poll null header value", pollBatch, R"({"requests":[{"headers":{"a":null}}]})",
       "json: cannot read \"headers\": not an object of strings"},
      {"poll first wrong field in reading order", pollBatch,
       R"({"requests":[{"requestId":"a"},{"path":true,"method":1}]})",
       "json: cannot read \"method\": not a string"},
      {"poll request not an object", pollBatch, R"({"requests":[null]})",
       "json: poll request is not an object"},
      {"poll top-level null", pollSession, "null", "json: registration reply is not an object"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.decode(r.text), r.error) << r.name;

  // The null header value the WebSocket reader takes is an empty value, not a missing one.
  auto m = decodeWsSessionMessage(R"({"type":"http_request","headers":{"a":null,"b":"2"}})");
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m->headers, (HeaderMap{{"a", ""}, {"b", "2"}}));
}

} // namespace
} // namespace tarn::transport::detail
