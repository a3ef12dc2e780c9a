#pragma once
// One "hint: " line after a failure whose cause can be told from its message; the message
// itself is printed unchanged before it. Each function returns the whole line with its line
// end, or an empty text when the cause is not recognised.

#include <string>
#include <string_view>

namespace tarn::cli {

/// Where the API key in use came from, for the hint after a refused key.
struct KeyOrigin {
  bool fromEnvironment = false; ///< TARN_API_KEY set and no --api-key given
};

/// The key was taken from TARN_API_KEY: set, not blank, and no --api-key flag given.
bool keyFromEnvironment(bool apiKeyFlagGiven);

/// The relay could not be reached: connection refused, no such host, unreachable network.
bool isRelayUnreachable(std::string_view error);
/// The relay refused the key (401 or its words for it).
bool isKeyRefused(std::string_view error);
/// The local target refused the connection.
bool isTargetRefused(std::string_view forwardError);

/// After "Failed to establish tunnel", "Credential check failed" or "Authentication failed".
/// `suggestLogin` is false for login itself, whose key came from the user just now.
std::string relayFailureHint(std::string_view error, std::string_view serverURL, KeyOrigin key,
                             bool suggestLogin = true);

/// After the first forwarded request, when the local target refused it.
std::string localTargetHint(std::string_view forwardError, std::string_view localTarget);

/// After the first forward that found no descriptor left: the process's limit, not the target.
std::string descriptorHint(std::string_view forwardError);

/// host:port of a target URL, the scheme's port filled in when absent.
std::string targetHostPort(std::string_view localTarget);

} // namespace tarn::cli
