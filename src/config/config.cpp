#include "config/config.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "base/base.h"

namespace tarn::config {
namespace {

// A settings file is a few hundred bytes; a larger one (or a link to an endless device) is
// not ours, and reading it must not exhaust memory.
constexpr std::size_t kMaxFileSize = 1 << 20;

enum class Field { None, ServerURL, APIKey, GRPCAddress }; // named as the members they fill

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
  const std::string f = foldKey(key);
  if (f == "SERVERURL")
    return Field::ServerURL;
  if (f == "APIKEY")
    return Field::APIKey;
  if (f == "GRPCADDRESS")
    return Field::GRPCAddress;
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

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) {
    if (depth == 0)
      topIsObject = true;
    scalarOrOpen();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ErrorCode&) {
    --depth;
    return true;
  }
  bool on_array_begin(ErrorCode&) {
    scalarOrOpen();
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
    if (depth == 1 && pending != Field::None)
      str.append(s.data(), s.size());
    return true;
  }
  bool on_string(StringView s, std::size_t, ErrorCode&) {
    if (depth == 1 && pending != Field::None) {
      str.append(s.data(), s.size());
      values[static_cast<int>(pending)] = json::repairUTF8(str);
      str.clear();
      pending = Field::None;
    }
    return true;
  }
  bool on_number_part(StringView, ErrorCode&) { return true; }
  bool on_int64(std::int64_t, StringView, ErrorCode&) { return scalarOrOpen(); }
  bool on_uint64(std::uint64_t, StringView, ErrorCode&) { return scalarOrOpen(); }
  bool on_double(double, StringView, ErrorCode&) { return scalarOrOpen(); }
  bool on_bool(bool, ErrorCode&) { return scalarOrOpen(); }
  bool on_null(ErrorCode&) { return scalarOrOpen(); }
  bool on_comment_part(StringView, ErrorCode&) { return true; }
  bool on_comment(StringView, ErrorCode&) { return true; }

  // A non-string value for a field leaves the field as it was.
  bool scalarOrOpen() {
    if (depth == 1)
      pending = Field::None;
    return true;
  }
};

/// Applies the file's string members to `cfg` when the whole text is one well-formed JSON
/// document whose top level is an object; otherwise leaves `cfg` alone. A value holding a
/// NUL character (written as \u0000) is refused: every C interface below would cut it
/// there, so a URL or key would silently turn into another. Returns the refused keys.
std::string applyFile(std::string_view text, Config& cfg) {
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  // Invalid UTF-8 inside strings is repaired (each bad byte becomes U+FFFD), not fatal.
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<ConfigHandler> parser(opts);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.done())
    return "";
  const ConfigHandler& h = parser.handler();
  if (!h.topIsObject)
    return "";
  std::string refused;
  auto apply = [&](Field f, std::string_view key, std::string& field) {
    const auto& v = h.values[static_cast<int>(f)];
    if (!v)
      return;
    if (v->find('\0') != std::string::npos) {
      refused += (refused.empty() ? "" : ", ") + std::string(key);
      return;
    }
    field = *v;
  };
  apply(Field::ServerURL, "serverUrl", cfg.ServerURL);
  apply(Field::APIKey, "apiKey", cfg.APIKey);
  apply(Field::GRPCAddress, "grpcAddress", cfg.GRPCAddress);
  return refused;
}

void applyEnv(std::string_view name, std::string& field) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v)
    return;
  if (auto t = trimSpace(v); !t.empty())
    field = std::string(t);
}

} // namespace

std::string DefaultPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home)
    return std::string(kFallbackPath);
  return (std::filesystem::path(home) / ".tarn" / "config.json").lexically_normal().string();
}

Config Load(std::string* problem) {
  Config cfg{std::string(kDefaultServerURL), "", ""};
  const std::string path = DefaultPath();
  const SmallFile file = readSmallFile(path, kMaxFileSize);
  std::string refused;
  if (file.text)
    refused = applyFile(*file.text, cfg);
  if (problem) {
    problem->clear();
    if (file.tooLarge)
      *problem = "configuration file " + path + " is too large (" + std::to_string(file.tooLarge) +
                 " bytes, at most " + std::to_string(kMaxFileSize) + "); it was not read";
    else if (!refused.empty())
      *problem = "configuration file " + path + ": " + refused +
                 " holds a NUL character; the value was not used";
  }
  applyEnv(kEnvServerURL, cfg.ServerURL);
  applyEnv(kEnvAPIKey, cfg.APIKey);
  applyEnv(kEnvGRPCAddress, cfg.GRPCAddress);
  cfg.ServerURL = std::string(trimTrailingSlashes(cfg.ServerURL));
  if (cfg.ServerURL.empty())
    cfg.ServerURL = std::string(kDefaultServerURL);
  return cfg;
}

} // namespace tarn::config
