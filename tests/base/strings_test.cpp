#include "base/base.h"

#include <gtest/gtest.h>

TEST(Strings, TrimSpaceTable) {
  struct Row {
    const char* name;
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

TEST(Strings, TrailingSlashesAllRemoved) {
  EXPECT_EQ(tarn::trimTrailingSlashes("https://h///"), "https://h");
  EXPECT_EQ(tarn::trimTrailingSlashes("/"), "");
  EXPECT_EQ(tarn::trimTrailingSlashes("a/b"), "a/b");
}

TEST(Strings, PercentDecodeKeepsMalformedEscapes) {
  struct Row {
    const char* in;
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
