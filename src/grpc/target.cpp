// Target strings: "host:port", "[v6]:port", "host" (port 443), optionally after "dns:///".

#include <cctype>

#include "grpc/detail.h"

namespace tarn::grpc::detail {

namespace {
Error badAddress(std::string_view target, std::string_view why) {
  return Error{"address " + std::string(target) + ": " + std::string(why)};
}
} // namespace

Result<Target> parseTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.starts_with("dns:///"))
    rest.remove_prefix(7);
  if (rest.empty())
    return badAddress(target, "missing address");
  for (char c : rest)
    if (std::iscntrl(static_cast<unsigned char>(c)) || c == ' ' || c == '/')
      return badAddress(target, "invalid character in address");

  Target t;
  std::string_view port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return badAddress(target, "missing ']' in address");
    t.host = std::string(rest.substr(1, close - 1));
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return badAddress(target, "unexpected text after ']'");
      port = after.substr(1);
    }
  } else {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) {
      t.host = std::string(rest);
    } else {
      // A second colon means an IPv6 address without brackets, where the port could not be told
      // apart.
      if (rest.find(':', colon + 1) != std::string_view::npos)
        return badAddress(target, "too many colons in address");
      t.host = std::string(rest.substr(0, colon));
      port = rest.substr(colon + 1);
    }
  }
  if (t.host.empty())
    return badAddress(target, "missing host");
  // An empty port alone is ambiguous: "host:" fails here, while "host" and "[::1]" go on to the
  // default.
  if (port.empty() && rest.back() == ':')
    return badAddress(target, "missing port");
  if (port.empty()) {
    t.port = "443";
  } else {
    // Five digits cap v at 99999, so the sum below cannot overflow before the range check.
    if (port.size() > 5)
      return badAddress(target, "invalid port");
    unsigned long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9')
        return badAddress(target, "invalid port");
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535)
      return badAddress(target, "invalid port");
    t.port = std::string(port);
  }
  t.authority = std::string(rest); // as given, like the request line of any HTTP client
  return t;
}

} // namespace tarn::grpc::detail
