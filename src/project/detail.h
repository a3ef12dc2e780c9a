#pragma once
// Inside the project module: toml++ and the tables of keys each kind of table accepts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Parse errors come back as values, like every error here.
#ifndef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#endif
#include <toml++/toml.h>

#include "project/project.h"

namespace tarn::project::detail {

/// The text the parser is given, and texts read back from it (mask.cpp says why).
Result<std::string> maskForParser(std::string_view text, const std::string& path);
std::string unmask(std::string_view text);

/// "PATH:LINE:COLUMN: message".
Error errorAt(const std::string& path, const toml::source_region& at, std::string_view message);

// Typed values; the message names the key (the caller adds the position).
Result<std::string> readString(const toml::node& n, std::string_view key);
Result<bool> readBool(const toml::node& n, std::string_view key);
Result<std::int64_t> readInt(const toml::node& n, std::string_view key, std::int64_t lo,
                             std::int64_t hi);
/// A string, or an array of strings.
Result<std::vector<std::string>> readStrings(const toml::node& n, std::string_view key);
/// An http:// or https:// base URL, kept without trailing slashes.
Result<std::string> readTargetUrl(const toml::node& n, std::string_view key);

enum class Modes { Both, Tunnel, Listen };

/// One key a table may hold and what it does to the record being built. Adding a key to
/// the file is adding a row to a table of these (session_keys.cpp, route_keys.cpp).
template <class Draft> struct KeyRule {
  std::string_view name;
  Modes modes;
  Status (*apply)(const toml::node& value, Draft& into);
};

/// A [[tunnel]] or [[listen]] table as its keys are read.
struct SessionDraft {
  SessionSpec session;
  std::optional<std::int64_t> port;
  std::optional<std::string> host;
  bool hasTarget = false;
};

/// A [[...route]] table as its keys are read.
struct RouteDraft {
  routes::Route route;
  bool named = false;
  bool answers = false;  // "status" given
  bool forwards = false; // "target", "strip-prefix" or "add-prefix" given
  bool hasBody = false;  // "body" or "content-type" given
  routes::Forward forward;
  routes::Answer answer;
};

/// A "verify" value, "SCHEME:ENVVAR" (split at the last colon): the message names the key.
Status checkVerifySpec(std::string_view value);

std::span<const KeyRule<SessionDraft>> sessionKeys();
std::span<const KeyRule<RouteDraft>> routeKeys();

/// The key every session needs and the one secret-looking key users try: their own messages.
inline constexpr std::string_view kRouteKey = "route";

/// The keys of `table` in the order they are written (toml++ keeps them sorted by name), so
/// the first mistake in the file is the one reported.
std::vector<std::pair<const toml::key*, const toml::node*>> keysInOrder(const toml::table& t);

/// Applies every key of `table` but `skip` through `rules`; an unknown key, one of the other
/// mode, or a bad value is an error at the key.
template <class Draft>
Status applyKeys(const std::string& path, const toml::table& table,
                 std::span<const KeyRule<Draft>> rules, Modes mode, std::string_view where,
                 Draft& into, std::string_view skip = {});

} // namespace tarn::project::detail
