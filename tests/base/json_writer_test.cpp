/*
 * Checks the JSON text built by quoted, appendQuoted and Writer, and the UTF-8 repair that goes
 * with them. Quoting is tested by a table of exact outputs, then with special bytes at shifting
 * offsets, then by parsing random output back with Boost.JSON as an independent judge. The Writer
 * tests chain calls in document order and compare the whole text, so a misplaced comma, colon or
 * indent fails them. No state is shared between the tests.
 */
#include "base/json_writer.h"

#include "base/base64.h"

#include <random>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = tarn::json;
using tarn::json::Writer;

// The texts are std::string so that an input can hold a zero byte, provided it is built with an
// explicit length.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JsonQuote, EscapesTable) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<a href=\"x\">&amp;</a>",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"named controls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete stays raw", "\x7f", "\"\x7f\""},
      {"slash stays raw", "a/b", R"("a/b")"},
      {"valid multibyte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbour of separators", "\xe2\x80\xa7", "\"\xe2\x80\xa7\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"overlong two bytes", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"truncated at end", "ok\xe2\x82", R"("ok\ufffd\ufffd")"},
      {"truncated before ascii", "\xe2\x82<", R"("\ufffd\ufffd\u003c")"},
      {"truncated four byte", "\xf0\x9f\x98!", R"("\ufffd\ufffd\ufffd!")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::quoted(c.in), c.out) << c.name;
}

// Long runs are skipped a word at a time: each special byte must be seen at every offset.
TEST(JsonQuote, SpecialByteAtEveryOffset) {
  // The last pair is valid UTF-8 and must pass through unchanged, so a scan that stops at a
  // non-ASCII byte must still copy it whole.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},          {"\\", "\\\\"},
      {"<", "\\u003c"},        {">", "\\u003e"},
      {"&", "\\u0026"},        {"\n", "\\n"},
      {"\x1f", "\\u001f"},     {std::string(1, '\0'), "\\u0000"},
      {"\x80", "\\ufffd"},     {"\xe2\x80\xa8", "\\u2028"},
      {"\xc3\xa9", "\xc3\xa9"}};
  for (const auto& [raw, escaped] : specials) {
    // Padding and tail always add up to 24 bytes, so only the position varies: at 0 the special
    // opens the text, at 8 it follows eight plain bytes, at 24 nothing comes after it.
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string pad(at, 'x');
      const std::string tail(24 - at, '=');
      EXPECT_EQ(json::quoted(pad + raw + tail), "\"" + pad + escaped + tail + "\"")
          << escaped << " at " << at;
    }
  }
}

// The existing "x=" must survive, and only the appended part is quoted.
TEST(JsonQuote, AppendsToExistingText) {
  std::string out = "x=";
  tarn::json::appendQuoted(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

// Whatever the bytes, the output is JSON that parses back to the input with each invalid
// byte replaced by U+FFFD; valid UTF-8 comes back unchanged.
TEST(JsonQuote, RandomBytesParseBack) {
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string pieces[] = {"a",
                                "<",
                                "&",
                                "\"",
                                "\\",
                                "\n",
                                "\x01",
                                "\xc3\xa9",
                                "\xe2\x80\xa8",
                                "\xf0\x9f\x98\x80",
                                "\x80",
                                "\xff",
                                "\xed\xa0\x80",
                                "\xe2\x82"};
  for (int round = 0; round < 500; ++round) {
    std::string in;
    bool valid = true;
    // Counts pieces, not bytes: 0 to 19 of them, so the empty string can come up too.
    const int len = static_cast<int>(rng() % 20);
    for (int i = 0; i < len; ++i) {
      const auto& p = pieces[rng() % std::size(pieces)];
      in += p;
      // One broken piece marks the whole input invalid, even if its neighbour happens to complete
      // it: e2 82 followed by 80 is a valid character. That only skips the exact comparison below,
      // so it cannot cause a false failure.
      if (p == "\x80" || p == "\xff" || p == "\xed\xa0\x80" || p == "\xe2\x82")
        valid = false;
    }
    const std::string out = json::quoted(in);
    boost::system::error_code ec;
    const auto v = boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
    ASSERT_TRUE(v.is_string());
    if (valid) {
      EXPECT_EQ(std::string(v.as_string()), in) << out;
    }
    // Parsing alone would not notice a bare <, > or &, which are legal inside a JSON string, so
    // they are searched for separately.
    EXPECT_EQ(out.find_first_of("<>&\n"), std::string::npos) << out;
  }
}

TEST(JsonWriter, Base64StringIsTheQuotedEncoding) {
  // Lengths 0, 1, 2, 6 and 1000 leave every remainder modulo 3, so the encoding ends with no, one
  // and two padding characters. The explicit lengths keep the zero bytes.
  for (std::string bytes : {std::string(), std::string("\0", 1), std::string("ab"),
                            std::string("\xff\xfe\x00<>&", 6), std::string(1000, '\x80')}) {
    Writer w;
    // The key after the encoded value shows that the writer still places the next comma correctly.
    w.beginObject().key("b").base64String(bytes).key("s").string("t").endObject();
    Writer ref;
    ref.beginObject().key("b").string(tarn::base64::encode(bytes)).key("s").string("t").endObject();
    EXPECT_EQ(w.str(), ref.str());
  }
}

TEST(JsonWriter, CompactRecordKeepsFieldOrder) {
  Writer w;
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit in a long long before the minus applies. Keys stay in call order, z before a, and raw text
  // goes in without quoting.
  w.beginObject()
      .key("z")
      .string("last?")
      .key("a")
      .integer(-9223372036854775807LL - 1)
      .key("ok")
      .boolean(true)
      .key("no")
      .boolean(false)
      .key("n")
      .null()
      .key("list")
      .beginArray()
      .integer(1)
      .string("<")
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .endArray()
      .key("raw")
      .raw(R"({"x":1})")
      .endObject();
  EXPECT_EQ(w.str(), R"({"z":"last?","a":-9223372036854775808,"ok":true,"no":false,"n":null,)"
                     R"("list":[1,"\u003c",{},[]],"raw":{"x":1}})");
}

TEST(JsonWriter, StringMapSortsByBytesAndKeepsEmptyValues) {
  // Bytes compare as unsigned, so the order is B (42), a (61), b (62), ~ (7e) and then the key
  // starting with c3, which would come first if char were compared as signed.
  const std::map<std::string, std::string> m = {
      {"b", ""}, {"B", "upper"}, {"a", "x&y"}, {"\xc3\xa9", "e"}, {"~", "tilde"}};
  Writer w;
  w.stringMap(m);
  EXPECT_EQ(w.str(), "{\"B\":\"upper\",\"a\":\"x\\u0026y\",\"b\":\"\",\"~\":\"tilde\","
                     "\"\xc3\xa9\":\"e\"}");
  Writer empty;
  empty.stringMap({});
  EXPECT_EQ(empty.str(), "{}");
}

// With an indent of 2, each nesting level adds two spaces and a space follows the colon, while an
// empty object stays {} on one line. The map is laid out at the depth where it is written.
TEST(JsonWriter, IndentedLayout) {
  Writer w(2);
  w.beginObject()
      .key("serverUrl")
      .string("http://localhost")
      .key("empty")
      .beginObject()
      .endObject()
      .key("list")
      .beginArray()
      .integer(1)
      .beginObject()
      .key("k")
      .string("v")
      .endObject()
      .endArray()
      .key("map")
      .stringMap({{"b", "2"}, {"a", "1"}})
      .endObject();
  EXPECT_EQ(w.str(), "{\n"
                     "  \"serverUrl\": \"http://localhost\",\n"
                     "  \"empty\": {},\n"
                     "  \"list\": [\n"
                     "    1,\n"
                     "    {\n"
                     "      \"k\": \"v\"\n"
                     "    }\n"
                     "  ],\n"
                     "  \"map\": {\n"
                     "    \"a\": \"1\",\n"
                     "    \"b\": \"2\"\n"
                     "  }\n"
                     "}");
}

// A lone scalar gets no line break or indent even from an indenting writer.
TEST(JsonWriter, TopLevelScalarsAndTake) {
  Writer a(2);
  a.string("x");
  EXPECT_EQ(a.str(), R"("x")");
  Writer b;
  b.beginArray().endArray();
  EXPECT_EQ(b.take(), "[]");
}

} // namespace

namespace {

TEST(JsonRepairUtf8, ReplacesEachInvalidByte) {
  // Unlike quoting, repair adds no quotes or escapes: < stays as it is, and each invalid byte
  // becomes the three raw bytes ef bf bd, so a 1-byte input of ff grows to 3.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \xc3\xa9\xf0\x9f\x98\x80", "plain \xc3\xa9\xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xe2\x82z", "a\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\xed\xa0\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
      {"<\xc0\xaf>", "<\xef\xbf\xbd\xef\xbf\xbd>"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(tarn::json::repairUtf8(in), want) << in;
}

} // namespace
