// Route texts as a user writes them: the header test and the --route flag.
#include <string>
#include <string_view>

#include "routes/routes.h"

namespace tarn::routes {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool allDigits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

} // namespace

bool validAnswerStatus(std::int64_t status) {
  return status >= 100 && status <= 599;
}

Status parseHeaderMatch(std::string_view text, Match& match) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return Error{"a header test is \"Name: value\""};
  const std::string_view name = trimSpace(text.substr(0, colon));
  const std::string_view value = trimOws(text.substr(colon + 1));
  if (!isHttpToken(name))
    return Error{"the header name " + quote(name) + " is not a token"};
  if (!isHttpFieldValue(value))
    return Error{"the header value holds a control character"};
  match.headerName = std::string(name);
  match.headerValue = std::string(value);
  return Status::success();
}

Result<Route> parseRouteFlag(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos)
    return Error{"a route is [METHOD ]PATH=TARGET or [METHOD ]PATH=STATUS[:BODY]"};
  Route r;
  std::string_view left = trimSpace(text.substr(0, eq));
  if (const auto space = left.find(' '); space != std::string_view::npos) {
    const std::string_view method = left.substr(0, space);
    if (!isHttpToken(method))
      return Error{"the method " + quote(method) + " is not a token"};
    r.match.method = std::string(method);
    left = trimSpace(left.substr(space + 1));
  }
  if (left != "*" && !startsWith(left, "/"))
    return Error{"the path " + quote(left) + " must start with \"/\" (or be * for any)"};
  if (left != "*")
    r.match.path = std::string(left);

  const std::string_view right = trimSpace(text.substr(eq + 1));
  if (startsWith(right, "http://") || startsWith(right, "https://")) {
    r.action = Forward{std::string(trimTrailingSlashes(right)), "", ""};
  } else {
    const auto colon = right.find(':');
    const std::string_view code = right.substr(0, colon);
    std::int64_t status = allDigits(code) && code.size() == 3 ? std::stoll(std::string(code)) : 0;
    if (!validAnswerStatus(status))
      return Error{"after \"=\" comes a target URL (http://...) or a status from 100 to 599 "
                   "(204, or 200:body)"};
    Answer a;
    a.status = status;
    if (colon != std::string_view::npos)
      a.body = std::string(right.substr(colon + 1));
    r.action = std::move(a);
  }
  r.name = defaultName(r.match);
  return r;
}

} // namespace tarn::routes
