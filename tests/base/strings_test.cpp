/*
 * Checks the small string helpers: trimming, percent decoding, ASCII case folding, HTTP token and
 * field value rules, and duration text. Most rows sit at the edge of a rule, such as malformed
 * UTF-8, cut-off escapes or characters next to the letters.
 */
#include "base/base.h"

#include <gtest/gtest.h>

TEST(Strings, TrimSpaceTable) {
  struct Row {
    const char* name;
    // Unicode spaces such as U+00A0, U+2003 and U+3000 are trimmed, but only when validly encoded.
    // A careless decoder would read \xc0\xa0 as U+0020, yet the overlong form must stay.
    std::string in, want;
  } rows[] = {
      {"empty", "", ""},
      {"ascii", " \t\r\n key \v\f", "key"},
      {"all blank", "   ", ""},
      {"nbsp and ideographic", "\u00a0\u3000key\u2003", "key"},
      {"inner kept", " a b ", "a b"},
      {"invalid byte kept", "\xff ", "\xff"},
      {"lone continuation kept", " \x80", "\x80"},
      {"overlong space is not space", "\xc0\xa0x", "\xc0\xa0x"},
      {"non-space multibyte kept", " caf\u00e9 ", "caf\u00e9"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tarn::trimSpace(r.in), r.want) << r.name;
}

TEST(Strings, TrimOwsTakesOnlySpacesAndTabs) {
  EXPECT_EQ(tarn::trimOws(" \t a b\t "), "a b");
  EXPECT_EQ(tarn::trimOws("\t"), "");
  // A line end is not optional white space: a value that ends in one stays refused.
  EXPECT_EQ(tarn::trimOws(" a\r\n"), "a\r\n");
}

TEST(Strings, TrailingSlashesAllRemoved) {
  // Only the run at the end goes; the slashes after the scheme stay.
  EXPECT_EQ(tarn::trimTrailingSlashes("https://h///"), "https://h");
  EXPECT_EQ(tarn::trimTrailingSlashes("/"), "");
  EXPECT_EQ(tarn::trimTrailingSlashes("a/b"), "a/b");
}

TEST(Strings, PercentDecodeKeepsMalformedEscapes) {
  struct Row {
    const char* in;
    // An escape without two hex digits is copied as it stands, whether the digits are wrong (%zz)
    // or the text ends early (%4). %00 decodes to a real NUL, so that row gives its length, 2,
    // explicitly.
    std::string want;
  } rows[] = {
      {"a%20b", "a b"},
      {"%2F%2f", "//"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tarn::percentDecode(r.in), r.want) << r.in;
}

TEST(Strings, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(tarn::equalsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_TRUE(tarn::equalsIgnoreCase("", ""));
  EXPECT_FALSE(tarn::equalsIgnoreCase("host", "hosts"));
  // '@' and '`' sit one below 'A' and 'a': folding by bit would make them equal.
  EXPECT_FALSE(tarn::equalsIgnoreCase("@", "`"));
  // These sit one above 'Z' and 'z' and also differ by 0x20 alone.
  EXPECT_FALSE(tarn::equalsIgnoreCase("[", "{"));
  // The last bytes, 0x89 and 0xa9, again differ only by 0x20.
  EXPECT_FALSE(tarn::equalsIgnoreCase("\xc3\x89", "\xc3\xa9")); // É and é: not ASCII
}

TEST(Strings, HttpTokensAndFieldValues) {
  struct Row {
    std::string in;
    // A token must not be empty and takes no spaces, separators or bytes above ASCII. A field
    // value may be empty and allows those and tabs, but not CR, LF, NUL or DEL.
    bool token, value;
  } rows[] = {
      {"GET", true, true},
      {"X-Custom_Header.1", true, true},
      {"!#$%&'*+-.^_`|~", true, true},
      {"", false, true},
      {"two words", false, true},
      {"name:", false, true},
      {"caf\xc3\xa9", false, true},
      {"tab\there", false, true},
      {"line\r\nInjected: 1", false, false},
      {"nul" + std::string(1, '\0'), false, false},
      {"del\x7f", false, false},
      {"(comment)", false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(tarn::isHttpToken(r.in), r.token) << r.in;
    EXPECT_EQ(tarn::isHttpFieldValue(r.in), r.value) << r.in;
  }
}

TEST(Strings, DurationTextUsesSecondsOnlyWhenWhole) {
  using std::chrono::milliseconds;
  EXPECT_EQ(tarn::durationText(milliseconds(45000)), "45s");
  EXPECT_EQ(tarn::durationText(milliseconds(450)), "450ms");
  // 1500 is not a multiple of 1000, so it stays in milliseconds; 0 is one, hence 0s.
  EXPECT_EQ(tarn::durationText(milliseconds(1500)), "1500ms");
  EXPECT_EQ(tarn::durationText(milliseconds(0)), "0s");
}
