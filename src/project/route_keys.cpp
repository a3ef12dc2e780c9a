// The keys of a [[tunnel.route]] or [[listen.route]] table.
#include <array>
#include <string>

#include "project/detail.h"

namespace tarn::project::detail {
namespace {

using Rule = KeyRule<RouteDraft>;

Status name(const toml::node& n, RouteDraft& d) {
  auto v = readString(n, "name");
  if (!v)
    return v.error();
  if (trimSpace(*v).empty())
    return Error{"\"name\" must not be empty"};
  d.route.name = std::string(trimSpace(*v));
  d.named = true;
  return Status::success();
}

Status path(const toml::node& n, RouteDraft& d) {
  auto v = readString(n, "path");
  if (!v)
    return v.error();
  if (v->empty() || ((*v)[0] != '/' && (*v)[0] != '*'))
    return Error{"\"path\" must start with \"/\", or with * for a glob"};
  d.route.match.path = *v;
  return Status::success();
}

Status method(const toml::node& n, RouteDraft& d) {
  auto v = readString(n, "method");
  if (!v)
    return v.error();
  if (!isHttpToken(*v))
    return Error{"\"method\" " + quote(*v) + " is not an HTTP method"};
  d.route.match.method = *v;
  return Status::success();
}

Status header(const toml::node& n, RouteDraft& d) {
  auto v = readString(n, "header");
  if (!v)
    return v.error();
  if (auto st = routes::parseHeaderMatch(*v, d.route.match); !st)
    return Error{"\"header\": " + st.error().text};
  return Status::success();
}

Status target(const toml::node& n, RouteDraft& d) {
  auto v = readTargetUrl(n, "target");
  if (!v)
    return v.error();
  d.forward.target = *v;
  d.forwards = true;
  return Status::success();
}

template <std::string routes::Forward::*Field>
Status prefixInto(const toml::node& n, RouteDraft& d, std::string_view key) {
  auto v = readString(n, key);
  if (!v)
    return v.error();
  if (v->empty() || (*v)[0] != '/')
    return Error{quote(key) + " must start with \"/\""};
  d.forwards = true;
  d.forward.*Field = *v;
  return Status::success();
}

Status status(const toml::node& n, RouteDraft& d) {
  auto v = readInt(n, "status", 100, 599);
  if (!v)
    return v.error();
  d.answers = true;
  d.answer.status = *v;
  return Status::success();
}

Status body(const toml::node& n, RouteDraft& d) {
  auto v = readString(n, "body");
  if (!v)
    return v.error();
  d.hasBody = true;
  d.answer.body = std::move(*v);
  return Status::success();
}

Status contentType(const toml::node& n, RouteDraft& d) {
  auto v = readString(n, "content-type");
  if (!v)
    return v.error();
  if (!isHttpFieldValue(*v) || trimSpace(*v).empty())
    return Error{"\"content-type\" must be a header value without control characters"};
  d.hasBody = true;
  d.answer.contentType = std::string(trimSpace(*v));
  return Status::success();
}

Status verify(const toml::node& n, RouteDraft& d) {
  auto v = readString(n, "verify");
  if (!v)
    return v.error();
  if (auto st = checkVerifySpec(*v); !st)
    return st;
  d.route.verify = *v;
  return Status::success();
}

Status rejectInvalid(const toml::node& n, RouteDraft& d) {
  auto v = readBool(n, "reject-invalid-signature");
  if (!v)
    return v.error();
  d.route.rejectInvalidSignature = *v;
  return Status::success();
}

constexpr std::array kRules{
    Rule{"name", Modes::Both, name},
    Rule{"path", Modes::Both, path},
    Rule{"method", Modes::Both, method},
    Rule{"header", Modes::Both, header},
    Rule{"target", Modes::Both, target},
    Rule{"strip-prefix", Modes::Both,
         [](const toml::node& n, RouteDraft& d) {
           return prefixInto<&routes::Forward::stripPrefix>(n, d, "strip-prefix");
         }},
    Rule{"add-prefix", Modes::Both,
         [](const toml::node& n, RouteDraft& d) {
           return prefixInto<&routes::Forward::addPrefix>(n, d, "add-prefix");
         }},
    Rule{"status", Modes::Both, status},
    Rule{"body", Modes::Both, body},
    Rule{"content-type", Modes::Both, contentType},
    Rule{"verify", Modes::Both, verify},
    Rule{"reject-invalid-signature", Modes::Both, rejectInvalid},
};

} // namespace

std::span<const KeyRule<RouteDraft>> routeKeys() {
  return kRules;
}

} // namespace tarn::project::detail
