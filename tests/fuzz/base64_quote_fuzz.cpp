// Feeds arbitrary bytes to the lenient base64 decoder and to the JSON string quoter.
// Base64: the result must match a plain group-by-group reading of the same rules (bytes,
// fault and its offset), and well-formed text must decode back from its own encoding.
// Quoting: the output must parse with Boost.JSON as exactly one string equal to the input
// with invalid UTF-8 repaired, and hold none of the characters that must be escaped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "fuzz_check.h"

namespace {

using namespace tarn;
using fuzz::check;

int alphabetValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

/// The decoder's rules read one character at a time, line breaks dropped first.
base64::Decoded referenceDecode(std::string_view text) {
  struct Char {
    unsigned char c;
    std::size_t at;
  };
  std::vector<Char> chars;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n')
      chars.push_back({static_cast<unsigned char>(text[i]), i});

  base64::Decoded d;
  auto fault = [&](std::size_t at) {
    d.ok = false;
    d.error = "illegal base64 data at input byte " + std::to_string(at);
    return d;
  };
  std::size_t k = 0;
  while (k < chars.size()) {
    const std::size_t start = chars[k].at;
    std::uint32_t v = 0;
    int got = 0;
    bool padded = false;
    while (got < 4) {
      if (k == chars.size())
        return fault(start);
      const Char ch = chars[k++];
      if (const int a = alphabetValue(ch.c); a >= 0) {
        v = v << 6 | static_cast<std::uint32_t>(a);
        ++got;
        continue;
      }
      if (ch.c != '=' || got < 2)
        return fault(ch.at);
      if (got == 2) {
        if (k == chars.size())
          return fault(text.size());
        if (chars[k].c != '=')
          return fault(chars[k].at);
        ++k;
      }
      padded = true;
      break;
    }
    const int data = got;
    v <<= 6 * (4 - data);
    d.bytes.push_back(static_cast<char>(v >> 16));
    if (data >= 3)
      d.bytes.push_back(static_cast<char>(v >> 8));
    if (data == 4)
      d.bytes.push_back(static_cast<char>(v));
    if (padded) {
      if (k < chars.size())
        return fault(chars[k].at);
      break;
    }
  }
  return d;
}

void checkBase64(std::string_view input) {
  const base64::Decoded got = base64::decodeLenient(input);
  const base64::Decoded want = referenceDecode(input);
  check(got.ok == want.ok, "base64: fault reported differently");
  check(got.error == want.error, "base64: fault text or offset differs");
  check(got.bytes == want.bytes, "base64: decoded bytes differ");
  check(got.ok == got.error.empty(), "base64: error text without a fault");

  // Any bytes survive their own encoding, line breaks anywhere in it notwithstanding.
  const std::string enc = base64::encode(input);
  check(enc.size() == (input.size() + 2) / 3 * 4, "base64: encoded length");
  const base64::Decoded round = base64::decodeLenient(enc);
  check(round.ok && round.bytes == input, "base64: encoding does not decode back");
  if (!input.empty()) {
    std::string broken = enc;
    broken.insert(static_cast<std::size_t>(input[0]) % (enc.size() + 1), "\r\n");
    const base64::Decoded again = base64::decodeLenient(broken);
    check(again.ok && again.bytes == input, "base64: line break changes the decode");
  }
}

/// Length of the valid UTF-8 sequence at s[i], or 0: overlong forms, surrogates and code
/// points above U+10FFFF are not valid.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b < 0x80)
    return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
  if (b >= 0xC2 && b <= 0xDF)
    len = 2;
  else if (b >= 0xE0 && b <= 0xEF)
    len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
  else if (b >= 0xF0 && b <= 0xF4)
    len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
  else
    return 0;
  if (i + len > s.size() || at(i + 1) < lo || at(i + 1) > hi)
    return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF)
      return 0;
  return len;
}

std::string referenceRepair(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = sequenceAt(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void checkQuoted(std::string_view input) {
  std::string out = "x";
  json::appendQuoted(out, input);
  check(out[0] == 'x', "quote: output before the appended text changed");
  const std::string_view q = std::string_view(out).substr(1);
  check(q == json::quoted(input), "quote: quoted and appendQuoted differ");
  for (unsigned char c : q)
    check(c >= 0x20 && c != '<' && c != '>' && c != '&', "quote: unescaped character");
  check(q.find("\xE2\x80\xA8") == std::string_view::npos &&
            q.find("\xE2\x80\xA9") == std::string_view::npos,
        "quote: unescaped line or paragraph separator");
  boost::json::value v = fuzz::parseOurs(q, "quote: not valid JSON");
  check(v.is_string(), "quote: not a JSON string");
  const std::string repaired = json::repairUtf8(input);
  check(repaired == referenceRepair(input), "quote: UTF-8 repair differs from the byte rule");
  check(std::string_view(v.get_string()) == repaired, "quote: does not parse back to the text");
  check(json::repairUtf8(repaired) == repaired, "quote: repair is not settled after one pass");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkBase64(input);
  checkQuoted(input);
  return 0;
}
