#include "config/config.h"

#include <boost/url/parse.hpp>

#include "base/base.h"

namespace tarn::config {

std::string DeriveGRPCAddress(std::string_view serverURL, std::string_view explicitAddress) {
  if (auto e = trimSpace(explicitAddress); !e.empty())
    return std::string(e);

  // A reference rather than a full URI, so "//host:port" still names a host; a bare word
  // parses as a relative path without one.
  auto parsed = boost::urls::parse_uri_reference(serverURL);
  if (!parsed)
    return "localhost:80";
  const auto& u = *parsed;
  std::string host = u.host();
  // The port decides, not a colon anywhere in the host: "[::1]" still needs one.
  if (u.has_port() && !u.port().empty())
    return host + ":" + std::string(u.port());
  if (host.empty())
    return "localhost:80";
  return host + (asciiLower(u.scheme()) == "https" ? ":443" : ":80");
}

} // namespace tarn::config
