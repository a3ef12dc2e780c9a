#include "config/config.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include "base/base.h"

namespace tarn::config {
namespace {

// A settings file is a few hundred bytes; a larger one (or a link to an endless device) is
// not ours, and reading it must not exhaust memory.
constexpr std::size_t kMaxFileSize = 1 << 20;

enum class Field { None, ServerURL, APIKey, GRPCAddress, Reconnect }; // as the members they fill

/// Folds a key the way keys are compared ignoring letter case: ASCII letters to upper case,
/// and the non-ASCII letters whose case partners are ASCII (U+017F long s, U+212A Kelvin
/// sign, U+0130 and U+0131 dotted and dotless i) to those partners.
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (std::size_t i = 0; i < k.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(k[i]);
    const std::string_view rest = k.substr(i);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 32));
    } else if (rest.starts_with("\xC5\xBF")) {
      out.push_back('S'), ++i;
    } else if (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) {
      out.push_back('I'), ++i;
    } else if (rest.starts_with("\xE2\x84\xAA")) {
      out.push_back('K'), i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Field fieldFor(std::string_view key) {
  if (key == "serverUrl")
    return Field::ServerURL;
  if (key == "apiKey")
    return Field::APIKey;
  if (key == "grpcAddress")
    return Field::GRPCAddress;
  if (key == "reconnect")
    return Field::Reconnect;
  const std::string f = foldKey(key);
  if (f == "SERVERURL")
    return Field::ServerURL;
  if (f == "APIKEY")
    return Field::APIKey;
  if (f == "GRPCADDRESS")
    return Field::GRPCAddress;
  if (f == "RECONNECT")
    return Field::Reconnect;
  return Field::None;
}

/// Collects the string members of a top-level object in document order. The stream of
/// events is used instead of a parsed object because an object keeps a duplicate key at its
/// first position, which would lose the document order that decides which member wins.
struct ConfigHandler {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = kMaxFileSize;
  static constexpr std::size_t max_key_size = kMaxFileSize;

  using ErrorCode = boost::json::error_code;
  using StringView = boost::json::string_view;

  // Nesting depth of the value being read: 1 inside the top-level object.
  std::size_t depth = 0;
  bool topIsObject = false;
  std::string key;
  std::string str;
  Field pending = Field::None; // the field named by the last top-level key
  std::optional<std::string> values[4];
  std::optional<bool> reconnect;
  bool reconnectRefused = false; // the later of two members decides, as for the others

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) {
    if (depth == 0)
      topIsObject = true;
    refuseReconnect();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ErrorCode&) {
    --depth;
    return true;
  }
  bool on_array_begin(ErrorCode&) {
    refuseReconnect();
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ErrorCode&) {
    --depth;
    return true;
  }
  bool on_key_part(StringView s, std::size_t, ErrorCode&) {
    if (depth == 1)
      key.append(s.data(), s.size());
    return true;
  }
  bool on_key(StringView s, std::size_t, ErrorCode&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      pending = fieldFor(key);
      key.clear();
    }
    return true;
  }
  bool on_string_part(StringView s, std::size_t, ErrorCode&) {
    if (depth == 1 && pending != Field::None && pending != Field::Reconnect)
      str.append(s.data(), s.size());
    return true;
  }
  bool on_string(StringView s, std::size_t, ErrorCode&) {
    if (depth == 1 && pending == Field::Reconnect)
      return refuseReconnect();
    if (depth == 1 && pending != Field::None) {
      str.append(s.data(), s.size());
      values[static_cast<int>(pending)] = json::repairUtf8(str);
      str.clear();
      pending = Field::None;
    }
    return true;
  }
  bool on_number_part(StringView, ErrorCode&) { return true; }
  bool on_int64(std::int64_t, StringView, ErrorCode&) { return refuseReconnect(); }
  bool on_uint64(std::uint64_t, StringView, ErrorCode&) { return refuseReconnect(); }
  bool on_double(double, StringView, ErrorCode&) { return refuseReconnect(); }
  bool on_bool(bool b, ErrorCode&) {
    if (depth == 1 && pending == Field::Reconnect) {
      reconnect = b;
      reconnectRefused = false;
    }
    return scalarOrOpen();
  }
  bool on_null(ErrorCode&) { return scalarOrOpen(); }
  bool on_comment_part(StringView, ErrorCode&) { return true; }
  bool on_comment(StringView, ErrorCode&) { return true; }

  // "reconnect" takes a boolean only: a number, text, object or array is not guessed at.
  bool refuseReconnect() {
    if (depth == 1 && pending == Field::Reconnect) {
      reconnect.reset();
      reconnectRefused = true;
    }
    return scalarOrOpen();
  }

  // A non-string value for a field leaves the field as it was.
  bool scalarOrOpen() {
    if (depth == 1)
      pending = Field::None;
    return true;
  }
};

/// What reading the file's text gave.
struct FileOutcome {
  bool used = false;             // one well-formed JSON document whose top level is an object
  std::string refused;           // keys whose values were refused, joined by ", "
  bool lost[4] = {};             // by Field: values refused
  bool reconnectRefused = false; // "reconnect" held something other than true or false
};

/// Applies the file's string members to `cfg` when the whole text is one well-formed JSON
/// document whose top level is an object; otherwise leaves `cfg` alone. A value holding a
/// NUL character (written as \u0000) is refused: every C interface below would cut it
/// there, so a URL or key would silently turn into another.
FileOutcome applyFile(std::string_view text, Config& cfg) {
  FileOutcome out;
  // Editors on some systems save UTF-8 with a byte-order mark; it is not part of the JSON.
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  // Invalid UTF-8 inside strings is repaired (each bad byte becomes U+FFFD), not fatal.
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<ConfigHandler> parser(opts);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done())
    return out;
  const ConfigHandler& h = parser.handler();
  if (!h.topIsObject)
    return out;
  out.used = true;
  auto apply = [&](Field f, std::string_view key, std::string& field) {
    const auto& v = h.values[static_cast<int>(f)];
    if (!v)
      return;
    if (v->find('\0') != std::string::npos) {
      out.refused += (out.refused.empty() ? "" : ", ") + std::string(key);
      out.lost[static_cast<int>(f)] = true;
      return;
    }
    field = *v;
  };
  apply(Field::ServerURL, "serverUrl", cfg.ServerURL);
  apply(Field::APIKey, "apiKey", cfg.APIKey);
  apply(Field::GRPCAddress, "grpcAddress", cfg.GRPCAddress);
  cfg.Reconnect = h.reconnect;
  out.reconnectRefused = h.reconnectRefused;
  return out;
}

/// Sets `field` from the variable when it is not blank; says whether it did.
bool applyEnv(std::string_view name, std::string& field) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v)
    return false;
  if (auto t = trimSpace(v); !t.empty()) {
    field = std::string(t);
    return true;
  }
  return false;
}

/// The home directory the password database gives for this user, or nothing.
std::optional<std::string> passwdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

} // namespace

std::string DefaultPath() {
  const char* home = std::getenv("HOME");
  std::string dir = home ? home : "";
  // Without HOME (a service, `env -i`) the file must not land in the working directory,
  // which may be a repository: the account's own home is where it belongs.
  if (dir.empty())
    dir = passwdHome().value_or("");
  if (dir.empty())
    return std::string(kFallbackPath);
  return (std::filesystem::path(dir) / ".tarn" / "config.json").lexically_normal().string();
}

std::optional<bool> parseSwitch(std::string_view text) {
  const std::string word = asciiLower(trimSpace(text));
  for (std::string_view on : {"1", "true", "yes", "on"})
    if (word == on)
      return true;
  for (std::string_view off : {"0", "false", "no", "off"})
    if (word == off)
      return false;
  return std::nullopt;
}

std::optional<bool> savedReconnect() {
  Config cfg;
  const SmallFile file = readSmallFile(DefaultPath(), kMaxFileSize);
  if (file.text)
    (void)applyFile(*file.text, cfg);
  return cfg.Reconnect;
}

Config Load(LoadProblem* problem) {
  Config cfg{std::string(kDefaultServerUrl), "", ""};
  const std::string path = DefaultPath();
  const SmallFile file = readSmallFile(path, kMaxFileSize);
  FileOutcome outcome;
  std::string text;
  if (file.tooLarge) {
    text = "configuration file " + path + " is too large (" + std::to_string(file.tooLarge) +
           " bytes, at most " + std::to_string(kMaxFileSize) + "); it was not read";
  } else if (file.text) {
    outcome = applyFile(*file.text, cfg);
    if (!outcome.used)
      text = "configuration file " + path + " does not hold one JSON object; it was not used";
    else if (!outcome.refused.empty())
      text = "configuration file " + path + ": " + outcome.refused +
             " holds a NUL character; the value was not used";
  }
  const bool wholeFileLost = !text.empty() && outcome.refused.empty();
  auto lost = [&](Field f) { return wholeFileLost || outcome.lost[static_cast<int>(f)]; };
  // Costs no value a command cannot go on without: the session just does not reconnect.
  if (outcome.reconnectRefused)
    text += (text.empty() ? "configuration file " + path + ": r" : "; r") +
            std::string("econnect must be true or false; the value was not used");
  if (const char* v = std::getenv(std::string(kEnvReconnect).c_str()))
    if (auto on = parseSwitch(v))
      cfg.Reconnect = on;
  const bool serverFromEnv = applyEnv(kEnvServerUrl, cfg.ServerURL);
  const bool keyFromEnv = applyEnv(kEnvApiKey, cfg.APIKey);
  const bool grpcFromEnv = applyEnv(kEnvGrpcAddress, cfg.GRPCAddress);
  if (problem) {
    *problem = LoadProblem{};
    problem->text = std::move(text);
    problem->serverURL = lost(Field::ServerURL) && !serverFromEnv;
    problem->apiKey = lost(Field::APIKey) && !keyFromEnv;
    problem->grpcAddress = lost(Field::GRPCAddress) && !grpcFromEnv;
  }
  cfg.ServerURL = std::string(trimTrailingSlashes(cfg.ServerURL));
  if (cfg.ServerURL.empty())
    cfg.ServerURL = std::string(kDefaultServerUrl);
  return cfg;
}

} // namespace tarn::config
