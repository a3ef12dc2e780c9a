#include "base/base64.h"

#include <cctype>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using tarn::base64::decodeLenient;
using tarn::base64::encode;

TEST(Base64, EncodeKnownVectors) {
  // The inputs end in groups of one, two and three bytes, so each form of padding occurs. The last
  // one yields both "+" and "/", and needs its explicit length because it starts with a NUL byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(encode(in), out) << in;
    const auto d = decodeLenient(out);
    EXPECT_TRUE(d.ok) << out << ": " << d.error;
    EXPECT_EQ(d.bytes, in) << out;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(11);
  for (std::size_t len = 0; len < 300; ++len) {
    std::string in(len, '\0');
    for (auto& c : in)
      c = static_cast<char>(rng());
    const auto d = decodeLenient(encode(in));
    ASSERT_TRUE(d.ok) << len;
    ASSERT_EQ(d.bytes, in) << len;
  }
}

struct LenientCase {
  const char* name;
  std::string in;
  std::string bytes;
  bool ok;
  std::string error;
};

TEST(Base64, LenientDecodeTable) {
  // Offsets count line breaks: in "Zm8=\nx" the x is byte 5. An incomplete group is reported at
  // its start, as in "Zm9vYg" at 4, but a missing second "=" at the end of input, 7. In "Zh==" the
  // low four bits of "h" are unused, so it decodes like "Zg==".
  const LenientCase cases[] = {
      {"line breaks anywhere", "Zm\r\n9v\nYm\rFy\n", "foobar", true, ""},
      {"line breaks inside padding", "Zm9vYg=\r\n=\n", "foob", true, ""},
      {"only line breaks", "\r\n\n", "", true, ""},
      {"unused bits are not checked", "Zh==", "f", true, ""},
      {"bad character keeps earlier groups", "Zm9vYm*y", "foo", false,
       "illegal base64 data at input byte 6"},
      {"bad first character", "*m9v", "", false, "illegal base64 data at input byte 0"},
      {"space is not skipped", "Zm9v Ym", "foo", false, "illegal base64 data at input byte 4"},
      {"url alphabet refused", "Zm9v-_8A", "foo", false, "illegal base64 data at input byte 4"},
      {"missing padding", "Zm9vYg", "foo", false, "illegal base64 data at input byte 4"},
      {"single leftover character", "Zm9vY", "foo", false, "illegal base64 data at input byte 4"},
      {"half padding at end", "Zm9vYg=", "foo", false, "illegal base64 data at input byte 7"},
      {"padding too early", "Zm9vY===", "foo", false, "illegal base64 data at input byte 5"},
      {"padding only", "====", "", false, "illegal base64 data at input byte 0"},
      {"padding then data in group", "Zm9vYg=A", "foo", false,
       "illegal base64 data at input byte 7"},
      {"text after padded group", "Zg==Zm8=", "f", false, "illegal base64 data at input byte 4"},
      {"text after padding and break", "Zm8=\nx", "fo", false,
       "illegal base64 data at input byte 5"},
      {"nul byte", std::string("Zm9v\0Zm9v", 9), "foo", false,
       "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    const auto d = decodeLenient(c.in);
    // The bytes are compared for failing cases too, since groups completed before the error must
    // be returned.
    EXPECT_EQ(d.bytes, c.bytes) << c.name;
    EXPECT_EQ(d.ok, c.ok) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

TEST(Base64, LargeBodyWithWrappedLines) {
  // 4 MiB leaves one byte over when divided by three, so the text ends in "==".
  std::string body(4 << 20, '\0');
  std::mt19937 rng(3);
  for (auto& c : body)
    c = static_cast<char>(rng());
  const std::string text = encode(body);
  std::string wrapped;
  // The final append takes only what is left of the text, and that shorter line gets a break as
  // well.
  for (std::size_t i = 0; i < text.size(); i += 76)
    wrapped.append(text, i, 76).append("\r\n");
  const auto d = decodeLenient(wrapped);
  EXPECT_TRUE(d.ok) << d.error;
  // A plain comparison keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(d.bytes == body);
}

// Long texts go through 32-character blocks where the processor allows it: a character that
// does not belong must stop the block it is in and be reported where it stands, with every
// group before it kept, wherever in a block it falls. (Padding has its own cases above.)
TEST(Base64, EveryCharacterAtEveryBlockPosition) {
  std::string body(96, '\0');
  std::mt19937 rng(5);
  for (auto& c : body)
    c = static_cast<char>(rng());
  const std::string text = encode(body); // 128 characters, four blocks
  for (int ch = 0; ch < 256; ++ch) {
    if (std::isalnum(ch) || ch == '+' || ch == '/' || ch == '=' || ch == '\r' || ch == '\n')
      continue;
    for (std::size_t at = 32; at < 64; ++at) {
      std::string bad = text;
      bad[at] = static_cast<char>(ch);
      const auto d = decodeLenient(bad);
      ASSERT_FALSE(d.ok) << ch << " at " << at;
      EXPECT_EQ(d.error, "illegal base64 data at input byte " + std::to_string(at));
      EXPECT_EQ(d.bytes, body.substr(0, at / 4 * 3)) << ch << " at " << at;
    }
  }
}

TEST(Base64, LongTextsRoundTripAtEveryBlockBoundary) {
  std::mt19937 rng(7);
  for (std::size_t len = 4000; len < 4100; ++len) {
    std::string in(len, '\0');
    for (auto& c : in)
      c = static_cast<char>(rng());
    const std::string text = encode(in);
    const auto d = decodeLenient(text);
    ASSERT_TRUE(d.ok) << len;
    ASSERT_EQ(d.bytes, in) << len;
    // A line break at any place in a block leaves the decode as it was.
    std::string broken = text;
    broken.insert(len % 97 + 33, "\n");
    const auto again = decodeLenient(broken);
    ASSERT_TRUE(again.ok) << len;
    ASSERT_EQ(again.bytes, in) << len;
  }
}

} // namespace
