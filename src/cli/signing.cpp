/*
 * Turns scheme names and environment variables into signing keys, then uses the keys to check
 * requests and to sign replays again. loadSignatureKeys fills a session key and a vector of route
 * keys; applySignaturePolicy and prepareReplay later choose between them by the route a request
 * matches. Live requests are only checked, while replays may be signed first, and both end at the
 * same refusal step. Route keys are found by position, so the route table must keep its order and
 * size after loading.
 */
#include "cli/signing.h"

#include <cstdlib>

namespace tarn::cli {

// The test for an empty name comes first because name[0] must not be read then. Letters are
// compared as ASCII ranges, so the locale has no say: "KEY_1" passes, "1KEY" does not.
bool isEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
    return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

Result<VerifySpec> parseVerifySpec(std::string_view text) {
  // For example, "a:b:KEY" is split into the scheme text "a:b" and the variable KEY. With nothing
  // after the last colon the name is empty and isEnvName refuses it.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return Error{"want SCHEME:ENVVAR, the secret's environment variable after the colon"};
  const std::string_view env = text.substr(colon + 1);
  if (!isEnvName(env))
    return Error{"the part after the last colon must name an environment variable"};
  auto scheme = signature::parseScheme(text.substr(0, colon));
  if (!scheme.ok())
    return scheme.error();
  return VerifySpec{std::move(*scheme), std::string(env)};
}

Result<SigningKey> loadSigningKey(const signature::Scheme& scheme, const std::string& envVar) {
  if (!isEnvName(envVar))
    return Error{quote(envVar) + " is not an environment variable's name"};
  const char* value = std::getenv(envVar.c_str());
  // A variable that is set but empty is not null, so it passes this test and is left for
  // Secret::parse to judge.
  if (!value)
    return Error{"the environment variable " + envVar + " is not set"};
  auto secret = signature::Secret::parse(scheme, value);
  if (!secret.ok())
    return Error{"the secret in " + envVar + " does not fit " + signature::schemeName(scheme) +
                 ": " + secret.error().text};
  return SigningKey{scheme, std::move(*secret), envVar};
}

Result<SigningKey> loadVerifyKey(std::string_view text) {
  auto parsed = parseVerifySpec(text);
  if (!parsed.ok())
    return parsed.error();
  return loadSigningKey(parsed->scheme, parsed->envVar);
}

std::shared_ptr<const SignatureCheck> checkSignature(const SigningKey& key,
                                                     const IncomingRequest& req,
                                                     std::chrono::system_clock::time_point now) {
  return std::make_shared<const SignatureCheck>(
      signature::describe(key.scheme, signature::verify(req, key.scheme, key.secret, now)));
}

// Stops at the first key that fails to load. By then verify may be set and routeVerify partly
// filled, so use them only after success.
Status loadSignatureKeys(const std::string& sessionSpec, const routes::RouteTable& routes,
                         std::shared_ptr<const SigningKey>& verify,
                         std::vector<std::shared_ptr<const SigningKey>>& routeVerify) {
  if (!sessionSpec.empty()) {
    auto key = loadVerifyKey(sessionSpec);
    if (!key.ok())
      return key.error();
    verify = std::make_shared<const SigningKey>(std::move(*key));
  }
  // One slot for each route, null where the route names no key of its own. An index into routes is
  // thereby also an index into routeVerify, which keyFor relies on.
  routeVerify.assign(routes.size(), nullptr);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].verify.empty())
      continue;
    auto key = loadVerifyKey(routes[i].verify);
    if (!key.ok())
      return Error{"route " + quote(routes[i].name) + ": " + key.error().text};
    routeVerify[i] = std::make_shared<const SigningKey>(std::move(*key));
  }
  return Status::success();
}

namespace {

/// The key that checks `req`: its route's own, or else the session's; null for none.
std::shared_ptr<const SigningKey>
keyFor(const routes::Route* matched, const routes::RouteTable& routes,
       const std::shared_ptr<const SigningKey>& verify,
       const std::vector<std::shared_ptr<const SigningKey>>& routeVerify) {
  if (matched) {
    // The pointer difference is the route's index, so matched must point into this same table: the
    // third route gives 2. The bounds test lets a shorter or empty routeVerify fall back to the
    // session's key.
    const auto at = static_cast<std::size_t>(matched - routes.data());
    if (at < routeVerify.size() && routeVerify[at])
      return routeVerify[at];
  }
  return verify;
}

// Acts on the outcome "invalid" alone; other outcomes leave the route as it is. The text compared
// here must stay equal to the one signature::describe produces.
void refuseInvalid(const routes::Route* matched, const IncomingRequest& req,
                   const SignatureCheck& check, session::Route& route) {
  if (matched && matched->rejectInvalidSignature && check.outcome == "invalid")
    route.answer = signatureRefusal(req, check);
}

} // namespace

void applySignaturePolicy(const routes::RouteTable& routes,
                          const std::shared_ptr<const SigningKey>& verify,
                          const std::vector<std::shared_ptr<const SigningKey>>& routeVerify,
                          const IncomingRequest& req, session::Route& route) {
  const routes::Route* matched = routes::firstMatch(routes, req);
  const auto key = keyFor(matched, routes, verify, routeVerify);
  if (!key)
    return;
  // The check is stored before the refusal is decided, so a refused request still carries its
  // verdict.
  route.signature = checkSignature(*key, req);
  refuseInvalid(matched, req, *route.signature, route);
}

void prepareReplay(const routes::RouteTable& routes,
                   const std::shared_ptr<const SigningKey>& verify,
                   const std::vector<std::shared_ptr<const SigningKey>>& routeVerify,
                   IncomingRequest& req, bool fresh, session::Route& route) {
  const routes::Route* matched = routes::firstMatch(routes, req);
  const auto key = keyFor(matched, routes, verify, routeVerify);
  if (!key)
    return;
  // This must run before the refusal: it sets req.Signature, which the next line dereferences, and
  // it may replace the headers, so the verdict is about the request as it goes out.
  signReplay(*key, req, fresh);
  refuseInvalid(matched, req, *req.Signature, route);
}

ForwardResult signatureRefusal(const IncomingRequest& req, const SignatureCheck& check) {
  ForwardResult r;
  r.RequestID = req.RequestID;
  r.StatusCode = 401;
  r.Headers = HeaderMap{{"content-type", "application/json"}};
  json::Writer w;
  w.beginObject();
  w.key("error").string("signature " + signatureCheckShort(check) + " (" + check.scheme + ")");
  w.endObject();
  r.RawBody = w.take();
  return r;
}

void signReplay(const SigningKey& key, IncomingRequest& req, bool fresh,
                std::chrono::system_clock::time_point now) {
  bool signedAfresh = false;
  if (fresh) {
    // Signs the body as it is now, so an edited one gets a signature that fits it. The message id
    // is read from the old headers, before they are replaced below.
    auto headers = signature::sign(req.RawBody, key.scheme, key.secret, now,
                                   signature::messageId(req.Headers));
    if (headers.ok()) { // a public key cannot sign: the replay goes as it is
      req.Headers = signature::replaceHeaders(req.Headers, key.scheme, *headers);
      signedAfresh = true;
    }
  }
  // Uses the same time as the signing above, so a new timestamp cannot age between the two. When
  // nothing was signed, the headers the request already had are judged at that time.
  auto check = signature::describe(key.scheme, signature::verify(req, key.scheme, key.secret, now));
  check.resigned = signedAfresh;
  req.Signature = std::make_shared<const SignatureCheck>(std::move(check));
}

} // namespace tarn::cli
