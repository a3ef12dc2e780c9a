#pragma once
// The per-user settings every relay command needs: read from ~/.tarn/config.json, overridden
// by the environment, written back after a successful login. No state of its own: each call
// reads or writes the file afresh, on the command's main task only.

#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"

namespace tarn::config {

/// Used when neither the file nor the environment names a server.
inline constexpr std::string_view kDefaultServerUrl = "http://localhost";
/// The file used when the home directory is unknown (relative to the working directory).
inline constexpr std::string_view kFallbackPath = ".tarn-config.json";
inline constexpr std::string_view kEnvServerUrl = "TARN_SERVER_URL";
inline constexpr std::string_view kEnvApiKey = "TARN_API_KEY";
inline constexpr std::string_view kEnvGrpcAddress = "TARN_GRPC_ADDRESS";
inline constexpr std::string_view kEnvReconnect = "TARN_RECONNECT";

/// Saved settings; JSON keys "serverUrl", "apiKey", "grpcAddress" (the last left out of the
/// file when empty) and "reconnect" (a boolean, left out when unset).
struct Config {
  std::string ServerURL;         // relay base URL, without trailing slashes after Load
  std::string APIKey;            // workspace API key, sent as a bearer token
  std::string GRPCAddress;       // explicit host:port for the gRPC transport, or empty
  std::optional<bool> Reconnect; // sessions reconnect by default; unset: they do not

  bool operator==(const Config&) const = default;
};

/// <home>/.tarn/config.json, the home taken from HOME or, when HOME is unset or empty, from
/// the password database; kFallbackPath when neither names one. Never fails.
std::string DefaultPath();

/// Why the file at DefaultPath() was not used as written, and which values that cost.
struct LoadProblem {
  std::string text; ///< names the file; empty when the file was used as written or is absent
  /// Values the file may have held but did not give, and that no variable gave either.
  bool serverURL = false;
  bool apiKey = false;
  bool grpcAddress = false;
};

/// Built-in defaults, then the file at DefaultPath() (ignored when missing,
/// unreadable or malformed; keys matched exactly or ignoring case, non-string values
/// skipped, the later of two members wins), then the non-blank environment variables
/// (trimmed). ServerURL loses its trailing slashes and is never empty. Never fails.
/// A UTF-8 byte-order mark before the document is skipped. A value holding a NUL character
/// is not used. With `problem`, it receives why the file was not used as written (too large
/// to be read, not one JSON object, a value refused for its NUL), or is reset; Load itself
/// prints nothing.
/// The file's "reconnect" must be true or false (null counts as absent); another value is
/// not used and named in `problem`, costing no needed value. TARN_RECONNECT overrides it
/// when parseSwitch accepts it.
Config Load(LoadProblem* problem = nullptr);

/// The file's own "reconnect", without the environment: what login keeps when it rewrites
/// the file.
std::optional<bool> savedReconnect();

/// An on/off word of the environment, trimmed, any letter case: "1", "true", "yes", "on" or
/// "0", "false", "no", "off"; nullopt for anything else (blank included).
std::optional<bool> parseSwitch(std::string_view text);

/// Writes `cfg` to DefaultPath(), creating missing directories with mode 0700. The file is
/// replaced atomically (temporary file in the same directory, flushed to disk, renamed over
/// the old one), so a failure leaves the previous file as it was. The file holds the key, so
/// it is always 0600 afterwards and its settings directory 0700; a linked file keeps its
/// link and its target is tightened. Temporary files that a killed save left behind are
/// removed. Without a home directory nothing is written: the working directory may be a
/// repository, and the file holds the key. ServerURL is trimmed and loses its trailing slashes; the
/// other fields are written unchanged. The error text names the failed step.
Status Save(const Config& cfg);

/// The gRPC dial address: `explicitAddress` trimmed when not blank; else the server URL's
/// host and port (":443" added for https, ":80" otherwise, when it has no port); else
/// "localhost:80". Never fails.
std::string DeriveGRPCAddress(std::string_view serverURL, std::string_view explicitAddress);

} // namespace tarn::config
