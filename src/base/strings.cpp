/*
 * Trims, compares, checks and decodes text with ASCII-only case rules that no locale can change.
 * The trimming functions return views into the caller's text, so a result must not outlive it.
 * White space and character counts work on UTF-8 through one decoder, which reports a bad byte as
 * U+FFFD with length 1, so a walk over any input keeps moving forward and ends.
 */
#include "base/strings.h"

#include <cstdint>
#include <cstdio>

namespace tarn {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at s[i]; returns its length (1 for an invalid byte,
// which is never white space).
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. A stray
  // continuation byte or 0xF8 and above matches no pattern and gives 0, which is handled as
  // invalid together with a sequence cut off by the end of the text.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte, and each continuation byte adds six. For E2
  // 80 83: 0xE2 & 0x0F is 2, then 0x80, then 0x2003, an em space.
  cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length, so C0 80, which decodes to 0 in two bytes, falls below 0x80 and is
  // refused.
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

} // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decodeAt(s, begin, cp);
    if (!isSpace(cp))
      break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // A sequence has at most four bytes, so the step back stops there even in a long run of
    // continuation bytes.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    char32_t cp;
    std::size_t n = decodeAt(s, start, cp);
    // The decoded length must land exactly on `end`; otherwise the last byte belongs to no
    // complete character and is kept.
    if (start + n != end || !isSpace(cp))
      break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    i += decodeAt(s, i, cp);
  }
  return count;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal sizes are also what keeps b[i] in range below.
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

bool isHttpToken(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (s.empty())
    return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSymbols.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool isHttpFieldValue(std::string_view s) {
  // Bytes from 0x80 up pass, and so does an empty value.
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return false;
  }
  return true;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decoding is a single pass: "%2541" gives "%41", because the scan moves on past the digits it
    // used. The result may hold any byte, NUL included.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string durationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

std::string rfc3339Utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor, unlike a truncating cast, keeps the time of day positive before 1970: half a second
  // before the epoch is 1969-12-31T23:59:59.5Z.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{ns - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    // Each zero dropped from the end narrows the field, and the width restores leading zeros:
    // 50,000,000 ns becomes 5 with two digits, printed as ".05".
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, frac);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('Z');
  return out;
}

} // namespace tarn
