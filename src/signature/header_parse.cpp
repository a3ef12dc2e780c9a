// Reading the signature headers: outside input, so every reader is strict about what it
// takes and bounded by the header's own length.

#include "base/base.h"
#include "signature/detail.h"

namespace tarn::signature::detail {
namespace {

/// Splits on `sep`, each piece trimmed of spaces and tabs; empty pieces are dropped.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    std::string_view piece = trimOws(s.substr(0, at));
    if (!piece.empty())
      out.push_back(piece);
    if (at == std::string_view::npos)
      return out;
    s.remove_prefix(at + 1);
  }
}

} // namespace

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // The shared decoder is lenient (line breaks, trailing bits); a signature has one spelling.
  if (text.empty() || text.size() % 4 != 0 || text.find_first_of("\r\n") != std::string_view::npos)
    return std::nullopt;
  base64::Decoded d = base64::decodeLenient(text);
  if (!d.ok || base64::encode(d.bytes) != text)
    return std::nullopt;
  return std::move(d.bytes);
}

std::optional<std::int64_t> parseUnixSeconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // 18 digits cannot overflow, and no sender's clock is that far out.
  if (text.empty() || text.size() > 18)
    return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

StripeHeader parseStripeHeader(std::string_view value) {
  StripeHeader h;
  for (std::string_view item : split(value, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      continue;
    const std::string_view key = item.substr(0, eq);
    const std::string_view v = item.substr(eq + 1);
    if (key == "t")
      h.timestamp = parseUnixSeconds(v);
    else if (key == "v1")
      h.v1.emplace_back(v);
  }
  return h;
}

std::optional<std::vector<VersionedSignature>> parseStandardSignatures(std::string_view value) {
  std::vector<VersionedSignature> out;
  bool anyForm = false;
  for (std::string_view entry : split(value, ' ')) {
    const auto comma = entry.find(',');
    if (comma == std::string_view::npos || comma == 0)
      continue;
    anyForm = true;
    if (auto bytes = base64Decode(entry.substr(comma + 1)))
      out.push_back({std::string(entry.substr(0, comma)), std::move(*bytes)});
  }
  if (!anyForm)
    return std::nullopt;
  return out;
}

const std::string* findHeader(const std::optional<HeaderMap>& headers, std::string_view name) {
  if (!headers)
    return nullptr;
  for (const auto& [k, v] : *headers)
    if (equalsIgnoreCase(k, name))
      return &v;
  return nullptr;
}

} // namespace tarn::signature::detail
