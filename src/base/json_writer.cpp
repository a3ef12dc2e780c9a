#include "base/json_writer.h"

#include "base/base64.h"

#include <array>
#include <charconv>
#include <cstring>

namespace tarn::json {
namespace {

// What a byte needs when it starts a character: copied as is, escaped, or a UTF-8 check.
enum : unsigned char { kPlain = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<unsigned char, 256> makeClassTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = kEscape;
  for (unsigned char c : {'"', '\\', '<', '>', '&'})
    t[c] = kEscape;
  for (int c = 0x80; c < 0x100; ++c)
    t[c] = kMultiByte;
  return t;
}
constexpr auto kClass = makeClassTable();

constexpr char kHex[] = "0123456789abcdef";

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

/// Non-zero when some byte of `v` may be zero (exact for the first zero byte).
constexpr std::uint64_t mayHaveZero(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}

/// True when none of the eight bytes at `p` needs escaping or a UTF-8 check. Bodies are
/// mostly plain text, so skipping them a word at a time is what keeps large strings fast.
bool plainWord(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  const std::uint64_t flags = (v & kHighs) |                                     // >= 0x80
                              mayHaveZero(v & ~(kOnes * 0x1F)) |                 // < 0x20
                              mayHaveZero((v | kOnes * 0x04) ^ (kOnes * 0x26)) | // " &
                              mayHaveZero((v | kOnes * 0x02) ^ (kOnes * 0x3E)) | // < >
                              mayHaveZero(v ^ (kOnes * 0x5C));                   // backslash
  return flags == 0;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
  case '"':
    out += "\\\"";
    return;
  case '\\':
    out += "\\\\";
    return;
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  case '\b':
    out += "\\b";
    return;
  case '\f':
    out += "\\f";
    return;
  default: {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
  }
  }
}

/// Length of the valid UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0 when that
/// byte does not begin one. The ranges exclude overlong forms, surrogates and > U+10FFFF.
std::size_t validSequenceLength(const unsigned char* p, std::size_t avail) {
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF)
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3)
      return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4)
      return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

} // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0; // start of the bytes not yet copied
  std::size_t i = 0;
  // After a word with a special byte, go byte by byte to its end before trying the next
  // word, so that text dense with escapes or multi-byte characters pays little for the test.
  std::size_t bytewiseUntil = 0;
  while (i < n) {
    if (i >= bytewiseUntil && i + 8 <= n) {
      if (plainWord(p + i)) {
        i += 8;
        continue;
      }
      bytewiseUntil = i + 8;
    }
    const unsigned char c = p[i];
    const unsigned char cls = kClass[c];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kEscape) {
      out.append(s.data() + run, i - run);
      appendEscape(out, c);
      run = ++i;
      continue;
    }
    const std::size_t len = validSequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they are never left raw.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + run, i - run);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string repairUtf8(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (const std::size_t len = validSequenceLength(p + i, n - i); len > 0) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  if (run == 0)
    return std::string(s);
  out.append(s.data() + run, n - run);
  return out;
}

void Writer::newline() {
  if (indent_ == 0)
    return;
  out_.push_back('\n');
  out_.append(counts_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty())
    return;
  // A value directly inside an array.
  if (counts_.back()++ > 0)
    out_.push_back(',');
  newline();
}

void Writer::close(char bracket) {
  const bool hadMembers = !counts_.empty() && counts_.back() > 0;
  if (!counts_.empty())
    counts_.pop_back();
  if (hadMembers)
    newline();
  out_.push_back(bracket);
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::endObject() {
  close('}');
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::endArray() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (!counts_.empty() && counts_.back()++ > 0)
    out_.push_back(',');
  newline();
  appendQuoted(out_, k);
  out_.push_back(':');
  if (indent_ > 0)
    out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view v) {
  beforeValue();
  appendQuoted(out_, v);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::base64String(std::string_view bytes) {
  beforeValue();
  out_.push_back('"');
  base64::encodeAppend(out_, bytes);
  out_.push_back('"');
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  return *this;
}

Writer& Writer::stringMap(const std::map<std::string, std::string>& m) {
  beginObject();
  for (const auto& [k, v] : m)
    key(k).string(v);
  return endObject();
}

} // namespace tarn::json
