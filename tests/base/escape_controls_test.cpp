/*
 * Checks how control characters are turned into visible escapes, and how code points are counted
 * in text that may not be valid UTF-8. Each table row pairs an input with its expected result, and
 * its name is printed when the row fails.
 */
#include "base/base.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using tarn::escapeControls;
using tarn::LineFeeds;

TEST(EscapeControls, Table) {
  struct Row {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"plain text and tab stay", "GET /a b\tc", "GET /a b\tc"},
      {"backslash stays", "C:\\dir\\x1b", "C:\\dir\\x1b"},
      {"title and clear", "\x1b]0;pwned\a\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"colour and fake line", "\x1b[1;31mFAKE\r\nrun", "\\x1b[1;31mFAKE\\x0d\\x0arun"},
      {"NUL and DEL", "a\0b\x7f"s, "a\\x00b\\x7f"},
      {"C1 characters",
       "\xC2\x9B"
       "2J\xC2\x85",
       "\\u009b2J\\u0085"},
      {"raw C1 bytes",
       "\x9b"
       "2J\x80",
       "\\x9b2J\\x80"},
      {"other invalid bytes stay", "\xff\xA9\xC3", "\xff\xA9\xC3"},
      {"printable unicode stays", "caf\u00e9 \u2014 \u00a0\U0001F600",
       "caf\u00e9 \u2014 \u00a0\U0001F600"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(escapeControls(r.in), r.want) << r.name;
    // The escaped text holds no control characters and backslashes are left alone, so a second
    // pass must change nothing.
    EXPECT_EQ(escapeControls(escapeControls(r.in)), r.want) << r.name << ": twice";
  }
}

TEST(EscapeControls, LineFeedsKeptOnlyWhenAsked) {
  // Keep exempts the line feed alone: the carriage return and ESC are still escaped.
  EXPECT_EQ(escapeControls("a\nb\r\x1b", LineFeeds::Keep), "a\nb\\x0d\\x1b");
  EXPECT_EQ(escapeControls("a\nb"), "a\\x0ab");
}

TEST(Strings, CodePointCountTakesInvalidBytesAsOne) {
  struct Row {
    const char* name;
    std::string in;
    // An invalid byte counts as one, so the cut-off \xE2\x82 gives 2. The multibyte row is c, a,
    // f, é and one emoji, 5 in total.
    std::size_t want;
  } rows[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"multibyte", "caf\u00e9\U0001F600", 5},
      {"lone continuation",
       "a\x80"
       "b",
       3},
      {"truncated sequence", "\xE2\x82", 2},
      {"overlong form", "\xC0\xAF", 2},
      {"invalid lead", "\xff", 1},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tarn::codePointCount(r.in), r.want) << r.name;
}

} // namespace
