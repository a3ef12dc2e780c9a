/*
 * Both public functions walk the text one UTF-8 sequence at a time: decodeUtf8 measures the
 * sequence at the front, the caller copies or escapes it, then drops those bytes. A result of 0
 * means one bad byte, which is handled alone so the walk moves on and picks up again at the next
 * byte. quote escapes whatever isPrintable rejects, while escapeControls touches only control
 * characters and stray bytes.
 */
#include "base/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tarn {
namespace {

struct Range {
  std::uint32_t first, last;
};

// The binary search in isPrintable needs these ranges in ascending order without overlap; both
// ends are inclusive.
constexpr Range kPrintable[] = {
#include "base/unicode_printable.inc"
};

bool isPrintable(std::uint32_t cp) {
  if (cp < 0x80)
    return cp >= 0x20 && cp < 0x7F;
  const Range* end = std::end(kPrintable);
  // Finds the first range starting after cp, so only the range before it can contain cp; if there
  // is none before it, cp precedes the whole table.
  const Range* r = std::upper_bound(std::begin(kPrintable), end, cp,
                                    [](std::uint32_t v, const Range& x) { return v < x.first; });
  return r != std::begin(kPrintable) && cp <= (r - 1)->last;
}

/// Decodes one UTF-8 sequence at the front of s. Returns its length, or 0 when the first byte
/// does not start a valid sequence (overlong forms, surrogates and values past U+10FFFF are
/// invalid), in which case only that byte is consumed as invalid.
size_t decodeUtf8(std::string_view s, std::uint32_t& cp) {
  // Reads s[0] unconditionally, so s must not be empty; both callers loop on that condition.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  // Bounds for the second byte alone. After E0 a byte below A0 would be overlong, after ED one
  // above 9F a surrogate; F0 and F4 are narrowed likewise.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;
    else if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;
    else if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len)
    return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char c = b(i);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF))
      return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC. On failure cp
    // is left half built, so callers must test the length first.
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(v >> shift) & 0xF];
}

} // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    std::uint32_t cp = 0;
    size_t n = decodeUtf8(s, cp);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    // Tested before isPrintable, which accepts both characters and would let them through bare.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(s.data(), n);
    } else {
      switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Valid characters from U+0080 up never take the \x form, so \x80 to \xff in the output
        // always stands for an invalid byte.
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s, LineFeeds lineFeeds) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::uint32_t cp = 0;
    size_t n = decodeUtf8(s, cp);
    if (n == 0) {
      // A terminal outside UTF-8 mode reads these single bytes as C1 controls.
      const auto b = static_cast<unsigned char>(s[0]);
      // ASCII always decodes, so b is at least 0x80 here and this branch covers exactly 0x80 to
      // 0x9F.
      if (b < 0xA0) {
        out += "\\x";
        appendHex(out, b, 2);
      } else {
        out += s[0];
      }
      s.remove_prefix(1);
      continue;
    }
    // Keep spares the line feed only; a carriage return still becomes \x0d.
    if ((cp < 0x20 && cp != '\t' && !(cp == '\n' && lineFeeds == LineFeeds::Keep)) || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp >= 0x80 && cp < 0xA0) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  return out;
}

} // namespace tarn
