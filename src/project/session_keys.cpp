// The keys of [[tunnel]] and [[listen]], as the flags of `tunnel` and `listen` name them.
#include <array>
#include <limits>
#include <string>

#include "project/detail.h"
#include "signature/signature.h"

namespace tarn::project::detail {
namespace {

using Rule = KeyRule<SessionDraft>;

bool isEnvName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
    return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

bool isSessionName(std::string_view s) {
  if (s.empty() || s.size() > 64)
    return false;
  for (char c : s)
    if (!(c == '_' || c == '-' || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9')))
      return false;
  return true;
}

/// Stores a string key into a field of the session.
template <std::string SessionSpec::*Field>
Status stringInto(const toml::node& n, SessionDraft& d, std::string_view key) {
  auto v = readString(n, key);
  if (!v)
    return v.error();
  d.session.*Field = std::string(trimSpace(*v));
  return Status::success();
}

Status verify(const toml::node& n, SessionDraft& d) {
  auto v = readString(n, "verify");
  if (!v)
    return v.error();
  if (auto st = checkVerifySpec(*v); !st)
    return st;
  d.session.verify = *v;
  return Status::success();
}

Status name(const toml::node& n, SessionDraft& d) {
  auto v = readString(n, "name");
  if (!v)
    return v.error();
  if (!isSessionName(*v))
    return Error{"the name " + quote(*v) +
                 " may hold only letters, digits, \"-\", \"_\" and \".\" (at most 64)"};
  d.session.name = *v;
  return Status::success();
}

Status apiKeyEnv(const toml::node& n, SessionDraft& d) {
  auto v = readString(n, "api-key-env");
  if (!v)
    return v.error();
  if (!isEnvName(*v))
    return Error{"\"api-key-env\" names an environment variable (letters, digits and \"_\"), "
                 "such as \"SHOP_KEY\"; never the key itself"};
  d.session.apiKeyEnv = *v;
  return Status::success();
}

Status transportWord(const toml::node& n, SessionDraft& d) {
  auto v = readString(n, "transport");
  if (!v)
    return v.error();
  const std::string_view w = trimSpace(*v);
  if (w != "auto" && w != "grpc" && w != "ws" && w != "poll")
    return Error{"\"transport\" must be \"auto\", \"grpc\", \"ws\" or \"poll\""};
  d.session.transport = std::string(w);
  return Status::success();
}

Status target(const toml::node& n, SessionDraft& d) {
  auto v = readTargetUrl(n, "target");
  if (!v)
    return v.error();
  d.session.target = *v;
  d.hasTarget = true;
  return Status::success();
}

Status port(const toml::node& n, SessionDraft& d) {
  auto v = readInt(n, "port", 0, 65535);
  if (!v)
    return v.error();
  d.port = *v;
  return Status::success();
}

Status host(const toml::node& n, SessionDraft& d) {
  auto v = readString(n, "host");
  if (!v)
    return v.error();
  d.host = *v;
  return Status::success();
}

Status insecure(const toml::node& n, SessionDraft& d) {
  auto v = readBool(n, "insecure");
  if (!v)
    return v.error();
  d.session.forward.insecure = *v;
  return Status::success();
}

Status caFile(const toml::node& n, SessionDraft& d) {
  auto v = readString(n, "ca-file");
  if (!v)
    return v.error();
  d.session.forward.caFile = *v; // checked when the session starts, as the flag is
  return Status::success();
}

Status hostHeader(const toml::node& n, SessionDraft& d) {
  auto v = readString(n, "host-header");
  if (!v)
    return v.error();
  if (auto st = forwarder::parseHostHeader(*v, d.session.forward); !st)
    return Error{"\"host-header\": " + st.error().text};
  return Status::success();
}

Status addHeader(const toml::node& n, SessionDraft& d) {
  auto v = readStrings(n, "add-header");
  if (!v)
    return v.error();
  for (const auto& h : *v) {
    auto parsed = forwarder::parseAddHeader(h);
    if (!parsed)
      return Error{"\"add-header\" " + quote(h) + ": " + parsed.error().text};
    d.session.forward.addHeaders.push_back(*parsed);
  }
  return Status::success();
}

Status removeHeader(const toml::node& n, SessionDraft& d) {
  auto v = readStrings(n, "remove-header");
  if (!v)
    return v.error();
  for (const auto& h : *v) {
    auto parsed = forwarder::parseRemoveHeader(h);
    if (!parsed)
      return Error{"\"remove-header\" " + quote(h) + ": " + parsed.error().text};
    d.session.forward.removeHeaders.push_back(*parsed);
  }
  return Status::success();
}

Status timeoutMs(const toml::node& n, SessionDraft& d) {
  // As --forward-timeout, in milliseconds: 0 for no limit, at most a day.
  auto v = readInt(n, "forward-timeout-ms", 0, 24 * 3600 * 1000);
  if (!v)
    return v.error();
  d.session.forward.timeout = std::chrono::milliseconds(*v);
  return Status::success();
}

Status reconnect(const toml::node& n, SessionDraft& d) {
  auto v = readBool(n, "reconnect");
  if (!v)
    return v.error();
  d.session.reconnect = *v;
  return Status::success();
}

Status maxRetries(const toml::node& n, SessionDraft& d) {
  auto v = readInt(n, "max-retries", 0, std::numeric_limits<int>::max());
  if (!v)
    return v.error();
  d.session.maxRetries = *v;
  return Status::success();
}

constexpr std::array kRules{
    Rule{"name", Modes::Both, name},
    Rule{"api-key-env", Modes::Both, apiKeyEnv},
    Rule{"server", Modes::Both,
         [](const toml::node& n, SessionDraft& d) {
           return stringInto<&SessionSpec::server>(n, d, "server");
         }},
    Rule{"grpc", Modes::Both,
         [](const toml::node& n, SessionDraft& d) {
           return stringInto<&SessionSpec::grpc>(n, d, "grpc");
         }},
    Rule{"transport", Modes::Both, transportWord},
    Rule{"target", Modes::Both, target},
    Rule{"insecure", Modes::Both, insecure},
    Rule{"ca-file", Modes::Both, caFile},
    Rule{"host-header", Modes::Both, hostHeader},
    Rule{"add-header", Modes::Both, addHeader},
    Rule{"remove-header", Modes::Both, removeHeader},
    Rule{"forward-timeout-ms", Modes::Both, timeoutMs},
    Rule{"reconnect", Modes::Both, reconnect},
    Rule{"max-retries", Modes::Both, maxRetries},
    Rule{"verify", Modes::Both, verify},
    Rule{"subdomain", Modes::Tunnel,
         [](const toml::node& n, SessionDraft& d) {
           return stringInto<&SessionSpec::subdomain>(n, d, "subdomain");
         }},
    Rule{"port", Modes::Tunnel, port},
    Rule{"host", Modes::Tunnel, host},
    Rule{"source", Modes::Listen,
         [](const toml::node& n, SessionDraft& d) {
           return stringInto<&SessionSpec::sourceId>(n, d, "source");
         }},
};

} // namespace

Status checkVerifySpec(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos || !isEnvName(value.substr(colon + 1)))
    return Error{"\"verify\" is \"SCHEME:ENVVAR\", the secret named by its environment "
                 "variable (such as \"stripe:STRIPE_WEBHOOK_SECRET\"); never the secret itself"};
  if (auto s = signature::parseScheme(value.substr(0, colon)); !s.ok())
    return Error{"\"verify\": " + s.error().text};
  return Status::success();
}

std::span<const KeyRule<SessionDraft>> sessionKeys() {
  return kRules;
}

} // namespace tarn::project::detail
