#pragma once
// Signature schemes and their secrets as the commands name them: "SCHEME:ENVVAR" for
// --verify, a scheme word and --secret-env for `tarn sign`. Secrets come from the
// environment only, and no text made here ever holds one.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "exchange/exchange.h"
#include "routes/routes.h"
#include "session/session.h"
#include "signature/signature.h"

namespace tarn::cli {

struct SigningKey {
  signature::Scheme scheme;
  signature::Secret secret;
  std::string envVar; // where the secret came from; safe to show
};

struct VerifySpec {
  signature::Scheme scheme;
  std::string envVar;
};

/// "SCHEME:ENVVAR", split at the last colon (a variable's name holds none, a scheme may).
Result<VerifySpec> parseVerifySpec(std::string_view text);

/// A variable name as a shell writes one: a letter or "_", then letters, digits and "_".
bool isEnvName(std::string_view name);

/// The secret in `envVar`, read as `scheme` wants it. Errors name the variable, never its
/// value.
Result<SigningKey> loadSigningKey(const signature::Scheme& scheme, const std::string& envVar);

/// The secret named by a --verify value.
Result<SigningKey> loadVerifyKey(std::string_view text);

/// Loads the secrets a session checks signatures with: `sessionSpec` ("SCHEME:ENVVAR", or
/// empty) into `verify`, and each route's own "verify" into `routeVerify`. The error names
/// the variable, never a secret.
Status loadSignatureKeys(const std::string& sessionSpec, const routes::RouteTable& routes,
                         std::shared_ptr<const SigningKey>& verify,
                         std::vector<std::shared_ptr<const SigningKey>>& routeVerify);

/// A session with routes: the check of `req` with its route's key (or the session's), and the
/// 401 answered here when that route rejects invalid signatures. Sets `route.signature`.
void applySignaturePolicy(const routes::RouteTable& routes,
                          const std::shared_ptr<const SigningKey>& verify,
                          const std::vector<std::shared_ptr<const SigningKey>>& routeVerify,
                          const IncomingRequest& req, session::Route& route);

/// An inspector replay, checked as a live request is: signed afresh (`fresh`) with its route's
/// key or the session's and its check set (signReplay), then given the 401 answered here when
/// its route refuses invalid signatures and what goes out is invalid (the original headers of
/// an edited body, an expired timestamp).
void prepareReplay(const routes::RouteTable& routes,
                   const std::shared_ptr<const SigningKey>& verify,
                   const std::vector<std::shared_ptr<const SigningKey>>& routeVerify,
                   IncomingRequest& req, bool fresh, session::Route& route);

/// The local answer to a request whose signature is invalid on a route that refuses them.
ForwardResult signatureRefusal(const IncomingRequest& req, const SignatureCheck& check);

/// Prepares an inspector replay: signs it afresh when `fresh` (a new timestamp, the
/// Standard Webhooks message id kept), then records the check of what goes out.
void signReplay(const SigningKey& key, IncomingRequest& req, bool fresh,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The verdict on `req`'s signature at `now`, as the exchange carries it.
std::shared_ptr<const SignatureCheck>
checkSignature(const SigningKey& key, const IncomingRequest& req,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace tarn::cli
