// A new answer against the recorded one, for a recording used as a regression test.

#include <algorithm>

#include <boost/json.hpp>

#include "record/record.h"

namespace tarn::record {

namespace {

constexpr std::size_t kMaxBodyDifferences = 20; // per request; a wholly changed body says so
constexpr std::size_t kShown = 64;              // bytes of a body shown around a difference
constexpr std::string_view kAbsent = "(absent)";

// ---- JSON paths

struct Segment {
  enum Kind { Key, Index, Any } kind = Key;
  std::string key;
  std::size_t index = 0;
};

Result<std::vector<Segment>> parsePath(std::string_view path) {
  if (path.rfind("$", 0) == 0)
    path.remove_prefix(1);
  if (!path.empty() && path[0] == '.')
    path.remove_prefix(1);
  std::vector<Segment> out;
  if (path.empty())
    return Error{"an empty path"};
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '[') {
      const std::size_t close = path.find(']', i);
      if (close == std::string_view::npos)
        return Error{"an unclosed ["};
      const std::string_view inner = path.substr(i + 1, close - i - 1);
      Segment s;
      if (inner == "*") {
        s.kind = Segment::Any;
      } else {
        if (inner.empty() || inner.size() > 9 ||
            inner.find_first_not_of("0123456789") != std::string_view::npos)
          return Error{"[" + std::string(inner) + "] is not an index"};
        s.kind = Segment::Index;
        s.index = std::stoul(std::string(inner));
      }
      out.push_back(std::move(s));
      i = close + 1;
      if (i < path.size() && path[i] == '.')
        ++i;
      continue;
    }
    const std::size_t end = path.find_first_of(".[", i);
    const std::string_view name = path.substr(i, end == std::string_view::npos ? end : end - i);
    if (name.empty())
      return Error{"an empty name"};
    Segment s;
    s.kind = name == "*" ? Segment::Any : Segment::Key;
    s.key = std::string(name);
    out.push_back(std::move(s));
    i = end == std::string_view::npos ? path.size() : end;
    if (i < path.size() && path[i] == '.') {
      ++i;
      if (i == path.size())
        return Error{"a path ending in ."};
    }
  }
  return out;
}

void erasePath(boost::json::value& v, const std::vector<Segment>& path, std::size_t at) {
  if (at >= path.size())
    return;
  const Segment& s = path[at];
  const bool last = at + 1 == path.size();
  if (auto* o = v.if_object()) {
    if (s.kind == Segment::Key) {
      if (last)
        o->erase(s.key);
      else if (auto* child = o->if_contains(s.key))
        erasePath(*child, path, at + 1);
    } else if (s.kind == Segment::Any) {
      if (last)
        o->clear();
      else
        for (auto& kv : *o)
          erasePath(kv.value(), path, at + 1);
    }
  } else if (auto* a = v.if_array()) {
    // An ignored element keeps its place, so the ones after it still line up.
    if (s.kind == Segment::Index && s.index < a->size()) {
      if (last)
        (*a)[s.index] = nullptr;
      else
        erasePath((*a)[s.index], path, at + 1);
    } else if (s.kind == Segment::Any) {
      for (auto& e : *a) {
        if (last)
          e = nullptr;
        else
          erasePath(e, path, at + 1);
      }
    }
  }
}

void jsonDiff(const boost::json::value& a, const boost::json::value& b, const std::string& path,
              std::vector<Difference>& out) {
  if (out.size() >= kMaxBodyDifferences)
    return;
  if (a.is_object() && b.is_object()) {
    const auto& oa = a.get_object();
    const auto& ob = b.get_object();
    // In key order, so the report reads the same whatever order either side wrote.
    auto sortedKeys = [](const boost::json::object& o) {
      std::vector<std::string_view> keys;
      for (const auto& kv : o)
        keys.push_back(kv.key());
      std::sort(keys.begin(), keys.end());
      return keys;
    };
    for (auto key : sortedKeys(oa)) {
      const std::string sub = path + "." + std::string(key);
      if (const auto* other = ob.if_contains(key))
        jsonDiff(oa.at(key), *other, sub, out);
      else if (out.size() < kMaxBodyDifferences)
        out.push_back({"body " + sub, boost::json::serialize(oa.at(key)), std::string(kAbsent)});
    }
    for (auto key : sortedKeys(ob))
      if (!oa.contains(key) && out.size() < kMaxBodyDifferences)
        out.push_back({"body " + path + "." + std::string(key), std::string(kAbsent),
                       boost::json::serialize(ob.at(key))});
    return;
  }
  if (a.is_array() && b.is_array()) {
    const auto& aa = a.get_array();
    const auto& ab = b.get_array();
    for (std::size_t i = 0; i < std::max(aa.size(), ab.size()); ++i) {
      const std::string sub = path + "[" + std::to_string(i) + "]";
      if (i >= aa.size())
        out.push_back({"body " + sub, std::string(kAbsent), boost::json::serialize(ab[i])});
      else if (i >= ab.size())
        out.push_back({"body " + sub, boost::json::serialize(aa[i]), std::string(kAbsent)});
      else
        jsonDiff(aa[i], ab[i], sub, out);
      if (out.size() >= kMaxBodyDifferences)
        return;
    }
    return;
  }
  // Numbers compare by value whatever their JSON spelling (1 and 1.0).
  if (a.is_number() && b.is_number() && a.to_number<double>() == b.to_number<double>())
    return;
  if (a != b)
    out.push_back({"body " + path, boost::json::serialize(a), boost::json::serialize(b)});
}

std::optional<boost::json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 64;
  auto v = boost::json::parse(text, ec, {}, opts);
  if (ec)
    return std::nullopt;
  return v;
}

// ---- bodies and headers

std::string shown(std::string_view body, std::size_t from) {
  std::string_view part = body.substr(std::min(from, body.size()), kShown);
  std::string out = quote(part);
  if (from + kShown < body.size())
    out += "\u2026";
  return out;
}

/// The body as compared: decoded when its coding is one we read, so a compressor's choices
/// (a gzip header's time) do not count as a difference.
std::string comparable(std::string_view body, const std::string& coding) {
  if (!coding.empty())
    if (auto d = decodeContent(coding, body))
      return std::move(*d);
  return std::string(body);
}

bool ignored(std::string_view lowerName, const CompareOptions& o) {
  for (auto v : kVolatileHeaders)
    if (lowerName == v)
      return true;
  for (const auto& n : o.ignoreHeaders)
    if (equalsIgnoreCase(n, lowerName))
      return true;
  return false;
}

std::map<std::string, std::string> lowerHeaders(const HeaderLines& lines) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : lines) {
    auto [it, fresh] = m.emplace(asciiLower(k), v);
    if (!fresh)
      it->second += ", " + v;
  }
  return m;
}

} // namespace

Status checkJsonPath(std::string_view path) {
  auto p = parsePath(path);
  if (!p)
    return p.error();
  return {};
}

std::vector<Difference> compare(const Exchange& recorded, const ForwardResult& replayed,
                                const CompareOptions& options) {
  std::vector<Difference> out;
  if (recorded.status != replayed.StatusCode)
    out.push_back({"status", std::to_string(recorded.status), std::to_string(replayed.StatusCode)});

  const auto before = lowerHeaders(recorded.responseHeaders);
  const auto after = lowerHeaders(splitHeaders(replayed.Headers));
  for (const auto& [name, value] : before) {
    if (ignored(name, options))
      continue;
    auto it = after.find(name);
    if (it == after.end())
      out.push_back({"header " + name, quote(value), std::string(kAbsent)});
    else if (it->second != value)
      out.push_back({"header " + name, quote(value), quote(it->second)});
  }
  for (const auto& [name, value] : after)
    if (!ignored(name, options) && !before.count(name))
      out.push_back({"header " + name, std::string(kAbsent), quote(value)});

  auto coding = [](const std::map<std::string, std::string>& h) {
    auto it = h.find("content-encoding");
    return it == h.end() ? std::string() : it->second;
  };
  const std::string a = comparable(recorded.responseBody.view(), coding(before));
  const std::string b = comparable(replayed.RawBody.view(), coding(after));
  if (a == b)
    return out;
  if (!options.jsonIgnore.empty()) {
    auto ja = parseJson(a);
    auto jb = parseJson(b);
    if (ja && jb) {
      for (const auto& p : options.jsonIgnore) {
        auto path = parsePath(p);
        if (!path)
          continue; // checked when the flag was read
        erasePath(*ja, *path, 0);
        erasePath(*jb, *path, 0);
      }
      jsonDiff(*ja, *jb, "$", out);
      return out;
    }
  }
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at])
    ++at;
  const std::size_t from = at > kShown / 2 ? at - kShown / 2 : 0;
  out.push_back({"body, first difference at byte " + std::to_string(at),
                 std::to_string(a.size()) + " bytes " + shown(a, from),
                 std::to_string(b.size()) + " bytes " + shown(b, from)});
  return out;
}

} // namespace tarn::record
