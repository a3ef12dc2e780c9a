#pragma once
// Hex notation for byte strings in the tables ("1a 02 08 01").

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarn::wire::testing {

inline std::string hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)))
      continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (v < 0 || v > 15)
      throw std::invalid_argument("bad hex digit");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0)
    throw std::invalid_argument("odd hex length");
  return out;
}

inline std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty())
      out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

/// A varint, for building inputs whose numbers are clearer than their bytes.
inline std::string varint(unsigned long long v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

/// A length-delimited field: tag byte(s), length, content.
inline std::string field(unsigned long long number, std::string_view content) {
  return varint(number << 3 | 2) + varint(content.size()) + std::string(content);
}

} // namespace tarn::wire::testing
