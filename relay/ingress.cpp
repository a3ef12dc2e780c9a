#include "relay/ingress.h"

#include <map>

#include "base/base.h"

namespace tarn::relay {
namespace {

bool isHopByHop(const std::string& lowerName) {
  for (const char* h : {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                        "te", "trailer", "transfer-encoding", "upgrade", "content-length"})
    if (lowerName == h)
      return true;
  return false;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9')
    return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The header store takes at most 64 KiB per name or value (it throws past that).
constexpr std::size_t kMaxFieldPart = 65000;

/// A header the client sent back that can be written as it is: a token for a name, no line
/// break or NUL in the value (either would let the answer forge headers of its own).
bool sendable(const std::string& name, const std::string& value) {
  if (name.empty() || name.size() > kMaxFieldPart || value.size() > kMaxFieldPart)
    return false;
  for (unsigned char c : name)
    if (!isTokenChar(c))
      return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return false;
  return true;
}

/// The request headers, one value per name (first spelling kept, repeats joined with ", ").
HeaderMap mergedHeaders(const HttpRequest& req) {
  HeaderMap out;
  std::map<std::string, std::string> spelling; // lower-case name -> key used in out
  for (const auto& f : req) {
    std::string name(f.name_string());
    std::string value(f.value());
    auto [it, fresh] = spelling.emplace(asciiLower(name), name);
    if (fresh)
      out[name] = std::move(value);
    else
      out[it->second] += ", " + value;
  }
  return out;
}

} // namespace

std::variant<IngressRoute, HttpResponse> routeIngress(HttpRequest& req,
                                                      std::string_view publicHost) {
  const unsigned v = req.version();
  if (req.method() == bhttp::verb::unknown) {
    HttpResponse res = errorResponse(
        405, "method " + quote(std::string_view(req.method_string())) + " is not supported", v);
    res.set(bhttp::field::allow, "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    return res;
  }
  const std::string_view target(req.target().data(), req.target().size());
  // Only a path is relayed: an absolute URL (proxy form), "*" or any other text is not one.
  if (!target.starts_with('/'))
    return errorResponse(400, "the request target must be a path starting with \"/\"", v);
  const std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);

  std::string host = asciiLower(std::string(req[bhttp::field::host]));
  if (!host.empty() && host.front() != '[') {
    if (auto colon = host.rfind(':'); colon != std::string::npos)
      host.resize(colon);
  }
  IngressRoute route;
  const std::string suffix = "." + asciiLower(publicHost);
  if (host.size() > suffix.size() && host.ends_with(suffix) &&
      host.find('.') == host.size() - suffix.size()) {
    route.name = host.substr(0, host.size() - suffix.size());
    route.what = "subdomain \"" + route.name + "\"";
  } else if (path.starts_with("/t/") || path.starts_with("/s/")) {
    route.bySource = path[1] == 's';
    std::string_view rest = path.substr(3);
    const std::size_t slash = rest.find('/');
    route.name = percentDecode(rest.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    route.what = (route.bySource ? "source \"" : "subdomain \"") + route.name + "\"";
  } else {
    return errorResponse(404,
                         "no tunnel here: use /t/<subdomain>/..., /s/<sourceId>/... or "
                         "<subdomain>." +
                             std::string(publicHost),
                         v);
  }

  RelayedRequest& rr = route.request;
  rr.method = std::string(req.method_string());
  rr.path = std::string(path);
  rr.queryString = std::string(q == std::string_view::npos ? "" : target.substr(q + 1));
  rr.headers = mergedHeaders(req);
  rr.rawBody = std::move(req.body());
  return route;
}

HttpResponse answerFor(bool isHead, unsigned version, const std::optional<RelayedResponse>& r) {
  if (!r)
    return errorResponse(502, "the tunnel session ended before answering", version);
  if (r->statusCode < 100 || r->statusCode > 599)
    return errorResponse(502, "the tunnel client sent an invalid status", version);
  HttpResponse res{static_cast<bhttp::status>(r->statusCode), version};
  if (r->headers)
    for (const auto& [name, value] : *r->headers) {
      if (isHopByHop(asciiLower(name)))
        continue;
      if (!sendable(name, value))
        return errorResponse(502, "the tunnel client sent a header that cannot be relayed",
                             version);
      res.insert(name, value);
    }
  if (!isHead)
    res.body() = r->rawBody;
  return res;
}

} // namespace tarn::relay
