#pragma once
// The public ingress's reading of one request: which session it names and what is relayed
// to it; and the answer its sender gets. Free of sockets and sessions, so that whatever a
// sender can put on the wire can be fed to it directly (tests/fuzz/relay_ingress_fuzz.cpp).
// Nothing here throws: every bad request becomes a 4xx answer, every bad answer a 502.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "relay/http_server.h"
#include "relay/hub.h"

namespace tarn::relay {

struct IngressRoute {
  bool bySource = false; // a listen session's source id, else a tunnel's subdomain
  std::string name;
  std::string what; // `subdomain "x"` or `source "x"`, for messages
  /// Method, path (the /t/<sub> or /s/<id> prefix removed), raw query, merged headers and
  /// body; the ids and the signature verdict are the hub's and the session's to fill.
  RelayedRequest request;
};

/// The route `req` names, or the answer it gets at once: 405 for a method that is not a
/// known one (methods are case-sensitive: "get" is not GET), 400 for a target that is not a
/// path, 404 for a path of no session form. Takes the body out of `req`.
std::variant<IngressRoute, HttpResponse> routeIngress(HttpRequest& req,
                                                      std::string_view publicHost);

/// What the request's sender gets for the client's answer (nullopt: the session ended
/// before answering): the client's status, headers but the hop-by-hop ones, and body (none
/// for HEAD); 502 for a status outside 100 to 599 or a header that cannot go on the wire.
HttpResponse answerFor(bool isHead, unsigned version, const std::optional<RelayedResponse>& r);

} // namespace tarn::relay
