#include "cli/hints.h"

#include <cstdlib>
#include <initializer_list>

#include "base/base.h"
#include "config/config.h"
#include "http/http.h"

namespace tarn::cli {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  // Only the text is lowered, so a needle containing a capital letter would never match.
  const std::string lower = asciiLower(text);
  for (std::string_view n : needles)
    if (lower.find(n) != std::string::npos)
      return true;
  return false;
}

} // namespace

bool keyFromEnvironment(bool apiKeyFlagGiven) {
  if (apiKeyFlagGiven)
    return false;
  const char* v = std::getenv(std::string(config::kEnvApiKey).c_str());
  return v && !trimSpace(v).empty();
}

// The texts come from several layers: libcurl ("Couldn't connect to server", "Could not
// resolve host"), the resolver and socket errors of the gRPC and WebSocket dials.
bool isRelayUnreachable(std::string_view error) {
  return containsAny(error, {"connection refused", "couldn't connect", "failed to connect",
                             "could not resolve", "couldn't resolve", "name or service not known",
                             "host not found", "no such host", "temporary failure in name",
                             "network is unreachable", "no route to host"});
}

bool isKeyRefused(std::string_view error) {
  // The phrases carry context around 401, so a bare "401" in a port such as 4010 does not match.
  return containsAny(error, {"(http 401)", "status 401", "invalid or revoked api key",
                             "invalid or unauthorized api key", "unauthenticated"});
}

bool isTargetRefused(std::string_view forwardError) {
  // Narrower than the relay's list: a target whose name does not resolve gets no hint.
  return containsAny(forwardError, {"connection refused", "couldn't connect", "failed to connect"});
}

std::string relayFailureHint(std::string_view error, std::string_view serverURL, KeyOrigin key,
                             bool suggestLogin) {
  // A refused key says more than the transports that could not connect on the way.
  if (isKeyRefused(error)) {
    // Tested before suggestLogin because a newly saved key would still be overridden by the
    // variable.
    if (key.fromEnvironment)
      return "hint: the API key comes from TARN_API_KEY, which overrides any saved key; "
             "correct or unset it, or run `tarn login`\n";
    if (suggestLogin)
      return "hint: run `tarn login` to save a valid API key for this server\n";
    return "";
  }
  if (isRelayUnreachable(error))
    return "hint: check --server (" + std::string(serverURL) +
           ") and that the relay is reachable from this machine\n";
  return "";
}

std::string localTargetHint(std::string_view forwardError, std::string_view localTarget) {
  if (!isTargetRefused(forwardError))
    return "";
  return "hint: is your server listening on " + targetHostPort(localTarget) + "?\n";
}

std::string descriptorHint(std::string_view forwardError) {
  if (!forwardError.starts_with(http::kTooManyOpenFiles))
    return "";
  return "hint: tarn ran out of file descriptors (limit " + std::to_string(openFileLimit()) +
         "); raise it with `ulimit -n` before starting tarn\n";
}

std::string targetHostPort(std::string_view target) {
  std::string_view scheme = "http";
  if (auto sep = target.find("://"); sep != std::string_view::npos)
    scheme = target.substr(0, sep);
  const std::string_view url = http::urlAuthority(target);
  const auto close = url.rfind(']');
  const auto colon = url.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    return std::string(url);
  return std::string(url) + (asciiLower(scheme) == "https" ? ":443" : ":80");
}

} // namespace tarn::cli
