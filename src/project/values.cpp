#include <string>

#include "project/detail.h"

namespace tarn::project::detail {

Error errorAt(const std::string& path, const toml::source_region& at, std::string_view message) {
  return Error{path + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column) +
               ": " + std::string(message)};
}

Result<std::string> readString(const toml::node& n, std::string_view key) {
  if (const auto* s = n.as_string())
    return unmask(s->get());
  return Error{quote(key) + " must be a string"};
}

Result<bool> readBool(const toml::node& n, std::string_view key) {
  if (const auto* b = n.as_boolean())
    return b->get();
  return Error{quote(key) + " must be true or false"};
}

Result<std::int64_t> readInt(const toml::node& n, std::string_view key, std::int64_t lo,
                             std::int64_t hi) {
  const auto* i = n.as_integer();
  if (!i)
    return Error{quote(key) + " must be an integer"};
  if (i->get() < lo || i->get() > hi)
    return Error{quote(key) + " must be from " + std::to_string(lo) + " to " + std::to_string(hi)};
  return i->get();
}

Result<std::vector<std::string>> readStrings(const toml::node& n, std::string_view key) {
  if (const auto* s = n.as_string())
    return std::vector<std::string>{unmask(s->get())};
  const Error wrong{quote(key) + " must be a string or an array of strings"};
  const auto* a = n.as_array();
  if (!a)
    return wrong;
  std::vector<std::string> out;
  for (const auto& e : *a) {
    const auto* s = e.as_string();
    if (!s)
      return wrong;
    out.push_back(unmask(s->get()));
  }
  return out;
}

Result<std::string> readTargetUrl(const toml::node& n, std::string_view key) {
  auto s = readString(n, key);
  if (!s)
    return s;
  const std::string_view v = trimSpace(*s);
  if (v.substr(0, 7) != "http://" && v.substr(0, 8) != "https://")
    return Error{quote(key) + " must be an http:// or https:// URL, not " + quote(v)};
  return std::string(trimTrailingSlashes(v));
}

std::vector<std::pair<const toml::key*, const toml::node*>> keysInOrder(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (const auto& [k, v] : t)
    out.emplace_back(&k, &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

namespace {

std::string_view modeTable(Modes m) {
  return m == Modes::Tunnel ? "[[tunnel]]" : "[[listen]]";
}

} // namespace

template <class Draft>
Status applyKeys(const std::string& path, const toml::table& table,
                 std::span<const KeyRule<Draft>> rules, Modes mode, std::string_view where,
                 Draft& into, std::string_view skip) {
  for (const auto& [key, node] : keysInOrder(table)) {
    const std::string name = unmask(key->str());
    if (!skip.empty() && name == skip)
      continue;
    const KeyRule<Draft>* rule = nullptr;
    for (const auto& r : rules)
      if (r.name == name)
        rule = &r;
    if (!rule) {
      if (name == "api-key") // the one users reach for first
        return errorAt(path, key->source(),
                       "\"api-key\" would put a secret in the file: name the environment "
                       "variable that holds the key with \"api-key-env\"");
      return errorAt(path, key->source(),
                     "unknown key " + quote(name) + " in " + std::string(where));
    }
    if (rule->modes != Modes::Both && rule->modes != mode)
      return errorAt(path, key->source(),
                     quote(name) + " belongs in " + std::string(modeTable(rule->modes)) +
                         ", not in " + std::string(where));
    if (auto st = rule->apply(*node, into); !st)
      return errorAt(path, key->source(), st.error().text);
  }
  return Status::success();
}

template Status applyKeys(const std::string&, const toml::table&,
                          std::span<const KeyRule<SessionDraft>>, Modes, std::string_view,
                          SessionDraft&, std::string_view);
template Status applyKeys(const std::string&, const toml::table&,
                          std::span<const KeyRule<RouteDraft>>, Modes, std::string_view,
                          RouteDraft&, std::string_view);

} // namespace tarn::project::detail
