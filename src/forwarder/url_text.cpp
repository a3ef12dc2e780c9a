/*
 * Percent-encodes spaces, the punctuation listed in the switch and bytes from 0x80 up, and copies
 * the rest, so "a b" becomes "a%20b" while a '%' already there stays as it is.
 */
#include <string>
#include <string_view>

#include "forwarder/detail.h"

namespace tarn::forwarder::detail {

std::string escapeUrlText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '|':
    case '}':
      break;
    default:
      if (c < 0x80) {
        out += ch;
        continue;
      }
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

} // namespace tarn::forwarder::detail
