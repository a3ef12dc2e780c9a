// The forwarding options as the command line gives them, checked before any connection.

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "base/base.h"
#include "forwarder/detail.h"

namespace tarn::forwarder {
namespace {

// A bundle of every public root is about 200 KiB; more than this is not a CA file.
constexpr std::size_t kMaxCaFileBytes = 16u << 20;
constexpr std::string_view kPemCertificate = "-----BEGIN CERTIFICATE-----";

enum class Edit { Add, Remove };

Status checkName(std::string_view name, Edit edit) {
  if (!isHttpToken(name))
    return Error{"header name " + quote(name) + " is not a valid HTTP token"};
  if (asciiLower(name) == "host")
    return Error{"the Host header is chosen with --host-header"};
  if (isHopByHop(name))
    return Error{"hop-by-hop header " + quote(name) +
                 (edit == Edit::Add ? " cannot be added" : " is never forwarded")};
  return Status::success();
}

bool isPortText(std::string_view s) {
  // Five digits at most keep `port` at 99999 or below, so the sum cannot overflow an int; "65536"
  // gets through the loop and fails the last comparison.
  if (s.empty() || s.size() > 5)
    return false;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

bool isHostChar(char ch) {
  // std::isalnum is undefined for a negative char, hence the cast.
  const auto c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || std::strchr("-._~", c) != nullptr;
}

bool isHostAndPort(std::string_view s) {
  std::string_view host = s;
  std::string_view port;
  bool hasPort = false;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    // The shortest bracketed host has one character, as in "[:]" where `close` is 2; "[]" gives 1
    // and is refused.
    if (close == std::string_view::npos || close < 2)
      return false;
    for (char c : s.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return false;
    // The bracketed part has been checked by its own rule, so the host loop below gets nothing to
    // look at.
    host = {};
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':')
        return false;
      // For "[::1]:80" `close` is 4, s[5] is the colon and the port starts at index 6.
      port = s.substr(close + 2);
      hasPort = true;
    }
  } else if (const auto colon = s.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so an IPv6 address without brackets fails: "::1" leaves ":"
    // as host, and a colon is no host character.
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    hasPort = true;
    if (host.empty())
      return false;
  } else if (s.empty()) {
    return false;
  }
  for (char c : host)
    if (!isHostChar(c))
      return false;
  // "example:" has a port that is empty, which isPortText refuses; without `hasPort` it would pass
  // for a host alone.
  return !hasPort || isPortText(port);
}

} // namespace

Result<std::pair<std::string, std::string>> parseAddHeader(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return Error{"want \"Name: value\", found no colon"};
  const std::string_view name = text.substr(0, colon);
  if (auto st = checkName(name, Edit::Add); !st)
    return st.error();
  const std::string_view value = trimOws(text.substr(colon + 1));
  if (!isHttpFieldValue(value))
    return Error{"header value holds a control character (CR, LF or another)"};
  return std::pair{std::string(name), std::string(value)};
}

Result<std::string> parseRemoveHeader(std::string_view text) {
  if (auto st = checkName(text, Edit::Remove); !st)
    return st.error();
  return std::string(text);
}

Status parseHostHeader(std::string_view text, ForwardOptions& options) {
  if (text == "rewrite") {
    options.host = HostHeader::Rewrite;
    options.hostLiteral.clear();
  } else if (text == "preserve") {
    options.host = HostHeader::Preserve;
    options.hostLiteral.clear();
  } else if (isHostAndPort(text)) {
    options.host = HostHeader::Literal;
    options.hostLiteral = std::string(text);
  } else {
    return Error{"want rewrite, preserve or host[:port]"};
  }
  return Status::success();
}

Status checkCaFile(const std::string& path) {
  const SmallFile file = readSmallFile(path, kMaxCaFileBytes);
  if (file.tooLarge)
    return Error{"larger than " + std::to_string(kMaxCaFileBytes >> 20) + " MiB, not a CA bundle"};
  if (file.err != 0)
    return Error{std::strerror(file.err)};
  if (!file.text)
    return Error{"not a regular file"};
  const std::string& data = *file.text;
  if (data.find(kPemCertificate) == std::string::npos)
    return Error{"holds no PEM certificate"};
  return Status::success();
}

} // namespace tarn::forwarder
