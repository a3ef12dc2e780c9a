#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/base64_wide.h"

namespace tarn::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Has the top bit set while real values stay below 64, so one OR of four entries shows whether any
// is invalid.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t)
    v = kInvalid;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

std::string faultAt(std::size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

bool isLineBreak(unsigned char c) {
  return c == '\n' || c == '\r';
}

} // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  encodeAppend(out, bytes);
  return out;
}

void encodeAppend(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t at = out.size();
  out.resize(at + (n + 2) / 3 * 4);
  char* o = out.data() + at;
  std::size_t i = 0;
  if (detail::wideAvailable()) {
    i = detail::encodeWide(in, n, o);
    o += i / 3 * 4;
  }
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
    o += 4;
  }
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2)
      v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
}

Decoded decodeLenient(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Decoded d;
  d.bytes.resize(n / 4 * 3 + 3);
  auto* out = reinterpret_cast<unsigned char*>(d.bytes.data());
  std::size_t written = 0;
  std::size_t si = 0;

  auto fail = [&](std::size_t offset) {
    d.ok = false;
    d.error = faultAt(offset);
  };

  const bool wide = detail::wideAvailable();
  for (;;) {
    // Fast paths: blocks, then whole groups, of alphabet characters only.
    if (wide) {
      const std::size_t used = detail::decodeWide(s + si, n - si, out + written);
      si += used;
      written += used / 4 * 3;
    }
    while (si + 4 <= n) {
      const std::uint8_t a = kDecode[s[si]], b = kDecode[s[si + 1]], c = kDecode[s[si + 2]],
                         e = kDecode[s[si + 3]];
      if ((a | b | c | e) & 0x80)
        break;
      const std::uint32_t v =
          (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | e;
      out[written] = static_cast<unsigned char>(v >> 16);
      out[written + 1] = static_cast<unsigned char>(v >> 8);
      out[written + 2] = static_cast<unsigned char>(v);
      written += 3;
      si += 4;
    }

    // Slow path: one group with line breaks, padding, a fault or the end of input.
    std::uint8_t q[4] = {0, 0, 0, 0};
    std::size_t groupStart = si;
    int got = 0;  // characters of the group read so far
    int data = 4; // data characters in the group (fewer when padded)
    bool finished = false;
    bool trailing = false;
    std::size_t trailingAt = 0;
    while (got < 4) {
      if (si == n) {
        if (got == 0)
          finished = true;
        else
          fail(groupStart); // padding is required, so a short group is a fault
        break;
      }
      const unsigned char ch = s[si++];
      if (const std::uint8_t v = kDecode[ch]; v != kInvalid) {
        if (got == 0)
          groupStart = si - 1;
        q[got++] = v;
        continue;
      }
      if (isLineBreak(ch))
        continue;
      if (ch != '=' || got < 2) {
        fail(si - 1);
        break;
      }
      // Padding: "xx==" or "xxx=", then only line breaks may follow.
      if (got == 2) {
        while (si < n && isLineBreak(s[si]))
          ++si;
        if (si == n) {
          fail(n);
          break;
        }
        if (s[si] != '=') {
          fail(si);
          break;
        }
        ++si;
      }
      while (si < n && isLineBreak(s[si]))
        ++si;
      if (si < n) {
        trailing = true;
        trailingAt = si;
      }
      data = got;
      got = 4;
    }
    if (finished || !d.ok)
      break;

    const std::uint32_t v = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) |
                            (std::uint32_t{q[2]} << 6) | q[3];
    out[written++] = static_cast<unsigned char>(v >> 16);
    if (data >= 3)
      out[written++] = static_cast<unsigned char>(v >> 8);
    if (data == 4)
      out[written++] = static_cast<unsigned char>(v);
    if (trailing) {
      fail(trailingAt);
      break;
    }
    if (data < 4)
      break; // a padded group ends the text
  }
  d.bytes.resize(written);
  return d;
}

} // namespace tarn::base64
