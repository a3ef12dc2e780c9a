#include "config/config.h"

namespace tarn::config {
namespace {

/// Length of the Unicode white space character encoded at the start of `s`, or 0.
/// The set: ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000..U+200A,
/// U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t spaceAtStart(std::string_view s) {
  if (s.empty())
    return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r'))
    return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0))
    return 2;
  if (s.size() < 3)
    return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80)
    return 3;
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F)
    return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80)
    return 3;
  return 0;
}

/// Length of the Unicode white space character that ends `s`, or 0.
std::size_t spaceAtEnd(std::string_view s) {
  // White space characters are at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (spaceAtStart(s.substr(s.size() - len)) == len)
      return len;
  }
  return 0;
}

} // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = spaceAtStart(s))
    s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s))
    s.remove_suffix(n);
  return s;
}

std::string_view StripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}

} // namespace tarn::config
