// toml++ 3.3's test for non-ASCII white space reaches __builtin_unreachable for the code
// points of three of its lookup blocks (U+00A1-U+0499, U+2CBE-U+30B7, U+FBC6-U+FEFE), wherever the
// parser asks whether a character is white space: a stray "é" after a value, or after a
// line-ending backslash in a string. The parser is therefore given a copy in which each of
// them stands as a private-use code point, none of which is white space; texts read back are
// mapped again. Positions do not change: columns count code points.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "project/detail.h"

namespace tarn::project::detail {
namespace {

// The library's test: code points U+00A0-U+FEFF fall in blocks of 0x3FA; a block whose bit
// is clear in its mask is looked at by a switch that lacks cases for blocks 0, 11 and 63.
constexpr char32_t kTableStart = 0xA0;
constexpr char32_t kBlockSize = 0x3FA;
constexpr std::uint64_t kNoSpaceInBlock = 0x7FFFFFFFFFFFF75Eull;
constexpr char32_t kBlocks[] = {0, 11, 63};
// Each unsafe block gets 0x400 placeholders, from U+E000 on: no white space among them.
constexpr char32_t kFirstPlaceholder = 0xE000;
constexpr char32_t kSlot = 0x400;
constexpr char32_t kLastPlaceholder = kFirstPlaceholder + 3 * kSlot - 1;

bool unsafeForParser(char32_t c) {
  if (c < kTableStart || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF)
    return false;
  const char32_t block = (c - kTableStart) / kBlockSize;
  if ((1ull << block) & kNoSpaceInBlock)
    return false;
  return block != 5 && block != 7; // the two blocks the switch does handle
}

char32_t placeholderOf(char32_t c) {
  const char32_t block = (c - kTableStart) / kBlockSize;
  char32_t slot = 0;
  while (kBlocks[slot] != block)
    ++slot;
  return kFirstPlaceholder + slot * kSlot + (c - kTableStart - block * kBlockSize);
}

char32_t originalOf(char32_t p) {
  const char32_t k = p - kFirstPlaceholder;
  return kTableStart + kBlocks[k / kSlot] * kBlockSize + k % kSlot;
}

/// The code point at `s[i]` and its length; length 0 for a byte that does not start a
/// valid sequence (left to the parser, which reports it).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (b(0) < 0x80)
    return {b(0), 1};
  if ((b(0) & 0xE0) == 0xC0 && cont(1)) {
    const char32_t c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return {c, c >= 0x80 ? 2 : 0};
  }
  if ((b(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const char32_t c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return {c, c >= 0x800 && (c < 0xD800 || c > 0xDFFF) ? 3 : 0};
  }
  return {0, 0}; // four-byte sequences hold nothing to map; copied as they are
}

void encode(std::string& out, char32_t c) {
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

} // namespace

Result<std::string> maskForParser(std::string_view text, const std::string& path) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = decode(text, i);
    if (len == 0) {
      out += text[i++];
      ++column;
      continue;
    }
    if (c >= kFirstPlaceholder && c <= kLastPlaceholder) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
      return Error{path + ":" + std::to_string(line) + ":" + std::to_string(column) +
                   ": the private-use character U+" + hex + " cannot stand in a project file"};
    }
    if (c == '\n') {
      ++line;
      column = 0;
    }
    ++column;
    if (unsafeForParser(c))
      encode(out, placeholderOf(c));
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string unmask(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = decode(text, i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    if (c >= kFirstPlaceholder && c <= kLastPlaceholder)
      encode(out, originalOf(c));
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

} // namespace tarn::project::detail
