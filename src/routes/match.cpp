#include <string>
#include <string_view>

#include "routes/routes.h"

namespace tarn::routes {
namespace {

bool pathMatches(std::string_view want, std::string_view path) {
  if (want.empty())
    return true;
  if (isGlob(want))
    return globMatch(want, path);
  return path.substr(0, want.size()) == want;
}

bool headerMatches(const Match& m, const IncomingRequest& req) {
  if (m.headerName.empty())
    return true;
  if (!req.Headers)
    return false;
  for (const auto& [name, value] : *req.Headers) {
    if (!equalsIgnoreCase(name, m.headerName))
      continue;
    return isGlob(m.headerValue) ? globMatch(m.headerValue, value) : value == m.headerValue;
  }
  return false;
}

} // namespace

bool matches(const Match& m, const IncomingRequest& req) {
  return (m.method.empty() || equalsIgnoreCase(m.method, req.Method)) &&
         pathMatches(m.path, req.Path) && headerMatches(m, req);
}

const Route* firstMatch(const RouteTable& table, const IncomingRequest& req) {
  for (const Route& r : table)
    if (matches(r.match, req))
      return &r;
  return nullptr;
}

std::string rewritePath(const Forward& f, std::string_view path) {
  if (f.stripPrefix.empty() && f.addPrefix.empty())
    return std::string(path); // as relayed, byte for byte
  if (!f.stripPrefix.empty() && path.substr(0, f.stripPrefix.size()) == f.stripPrefix)
    path.remove_prefix(f.stripPrefix.size());
  std::string out(trimTrailingSlashes(f.addPrefix));
  if (path.empty() || path.front() != '/')
    out += '/';
  out += path;
  return out;
}

std::string defaultName(const Match& m) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty())
      out += ' ';
    out += part;
  };
  if (!m.method.empty())
    add(m.method);
  if (!m.path.empty())
    add(m.path);
  if (!m.headerName.empty())
    add(m.headerName + ": " + m.headerValue);
  return out.empty() ? "*" : out;
}

std::string describe(const Route& r) {
  std::string out = r.name;
  if (r.name != defaultName(r.match))
    out += " (" + defaultName(r.match) + ")";
  out += " -> ";
  if (const auto* f = std::get_if<Forward>(&r.action)) {
    out += f->target;
    if (!f->stripPrefix.empty())
      out += ", strip " + f->stripPrefix;
    if (!f->addPrefix.empty())
      out += ", add " + f->addPrefix;
  } else {
    const auto& a = std::get<Answer>(r.action);
    out += "answer " + std::to_string(a.status);
    if (!a.body.empty())
      out += " with " + std::to_string(a.body.size()) + " bytes";
  }
  return out;
}

} // namespace tarn::routes
