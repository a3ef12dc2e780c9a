#pragma once
// Routes inside one session: the first route that matches a request decides where it goes,
// to a local target of its own or answered here without forwarding.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "exchange/exchange.h"

namespace tarn::routes {

/// What a request must show; an empty part matches anything.
struct Match {
  std::string path;        ///< a prefix, or a glob over the whole path when it holds * or ?
  std::string method;      ///< compared ignoring letter case
  std::string headerName;  ///< compared ignoring letter case
  std::string headerValue; ///< exact, or a glob when it holds * or ?
};

/// Forward to `target` (a base URL, as a session's own); the path loses `stripPrefix` when
/// it starts with it, then gains `addPrefix` in front.
struct Forward {
  std::string target;
  std::string stripPrefix;
  std::string addPrefix;
};

/// Answered by tarn itself: nothing reaches a local target (a drop, or a mock answer).
struct Answer {
  std::int64_t status = 204;
  Bytes body;              ///< shared by every answer, never copied per request
  std::string contentType; ///< sent with a body; text/plain when empty
};

struct Route {
  std::string name; ///< shown in the log line and the inspector
  Match match;
  std::variant<Forward, Answer> action;
  /// "SCHEME:ENVVAR": the signature check of this route's requests; empty: the session's.
  std::string verify;
  /// Answer 401 here, forwarding nothing, when the signature check says invalid.
  bool rejectInvalidSignature = false;
};

using RouteTable = std::vector<Route>;

/// `*` matches any run of characters ("/" included), `?` any one character.
bool globMatch(std::string_view pattern, std::string_view text);
bool isGlob(std::string_view pattern);

bool matches(const Match& match, const IncomingRequest& req);
/// The first route of `table` that matches, or null.
const Route* firstMatch(const RouteTable& table, const IncomingRequest& req);

/// The path the route's target is sent.
std::string rewritePath(const Forward& forward, std::string_view path);

/// The name a route without one is shown by: its match ("/stripe/", "POST /x",
/// "X-GitHub-Event: push"), or "*" for a route that takes everything.
std::string defaultName(const Match& match);
/// One line for `tarn up --check`: "NAME: MATCH -> TARGET" or "NAME: MATCH -> answer 204".
std::string describe(const Route& route);

/// A header test written "Name: value"; the value may be a glob.
Status parseHeaderMatch(std::string_view text, Match& match);
/// A status a local answer may carry: 100 to 599.
bool validAnswerStatus(std::int64_t status);

/// The `--route` flag: "[METHOD ]PATH=TARGET" forwards to TARGET (an http:// or https:// URL),
/// "[METHOD ]PATH=STATUS[:BODY]" answers with STATUS and BODY. The error says what is wrong.
Result<Route> parseRouteFlag(std::string_view text);

/// The local answer of an Answer route.
ForwardResult answerLocally(const IncomingRequest& req, const Answer& answer);

inline constexpr std::string_view kNoRouteMatched = "no route matched";
/// The 502 for a request that no route takes: its body and error name "no route matched".
ForwardResult noRouteMatched(const IncomingRequest& req);

} // namespace tarn::routes
