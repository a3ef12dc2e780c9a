/*
 * Checks the quoting of arbitrary bytes into a double-quoted, printable form. A table fixes which
 * characters stay, which become escapes, and how invalid UTF-8 is shown byte by byte. A second
 * test walks through the ASCII range and checks the shape of each result.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::string in;
  // Includes the surrounding quotes; in the raw literals a backslash stands for itself.
  std::string want;
};

TEST(Quote, Table) {
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain ascii with space", "a b~!", R"("a b~!")"},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other ascii controls", "\x00\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
      // Letters, marks, numbers, punctuation and symbols beyond ASCII stay as they are.
      {"latin letter", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"combining mark", "e\xCC\x81", "\"e\xCC\x81\""},
      {"other number", "\xC2\xBD", "\"\xC2\xBD\""},
      {"currency symbol", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"em dash", "\xE2\x80\x94", "\"\xE2\x80\x94\""},
      {"emoji beyond the BMP", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"replacement character itself", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Spaces other than U+0020, format and control characters, private use, unassigned.
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
      {"unassigned", "\xCD\xB8", R"("\u0378")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"ideographic space", "\xE3\x80\x80", R"("\u3000")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"tag character", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      // Each byte that is not part of a valid sequence on its own.
      {"invalid byte", "\xFF", R"("\xff")"},
      {"lone continuation", "a\x80z", R"("a\x80z")"},
      {"truncated at end", "\xE2\x82", R"("\xe2\x82")"},
      {"truncated before ascii", "\xC3(", R"("\xc3(")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"mixed", "a\xFF\xC3\xA9\n\"", "\"a\\xff\xC3\xA9\\n\\\"\""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tarn::quote(c.in), c.want);
  }
}

// Every ASCII byte comes out either as itself or as one of the escapes, never dropped.
TEST(Quote, AsciiRoundTripShape) {
  // The counter is an int because a signed char cannot hold 0x80, so the loop condition would
  // never become false.
  for (int b = 0; b < 0x80; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string q = tarn::quote(in);
    // Two quotes and at least one character between them. Fatal, since body[0] below needs a body
    // that is not empty.
    ASSERT_GE(q.size(), 3u);
    ASSERT_EQ(q.front(), '"');
    ASSERT_EQ(q.back(), '"');
    std::string body = q.substr(1, q.size() - 2);
    // Printable ASCII without the quote and the backslash, which need escaping themselves. DEL
    // (0x7F) falls in the escaped group.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\')
      EXPECT_EQ(body, in) << b;
    else
      EXPECT_EQ(body[0], '\\') << b;
  }
}

} // namespace
