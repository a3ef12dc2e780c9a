#include "cli/signing.h"

#include <cstdlib>

namespace tarn::cli {

bool isEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
    return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

Result<VerifySpec> parseVerifySpec(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return Error{"want SCHEME:ENVVAR, the secret's environment variable after the colon"};
  const std::string_view env = text.substr(colon + 1);
  if (!isEnvName(env))
    return Error{"the part after the last colon must name an environment variable"};
  auto scheme = signature::ParseScheme(text.substr(0, colon));
  if (!scheme.ok())
    return scheme.error();
  return VerifySpec{std::move(*scheme), std::string(env)};
}

Result<SigningKey> loadSigningKey(const signature::Scheme& scheme, const std::string& envVar) {
  if (!isEnvName(envVar))
    return Error{quote(envVar) + " is not an environment variable's name"};
  const char* value = std::getenv(envVar.c_str());
  if (!value)
    return Error{"the environment variable " + envVar + " is not set"};
  auto secret = signature::Secret::Parse(scheme, value);
  if (!secret.ok())
    return Error{"the secret in " + envVar + " does not fit " + signature::SchemeName(scheme) +
                 ": " + secret.error().text};
  return SigningKey{scheme, std::move(*secret), envVar};
}

Result<SigningKey> loadVerifyKey(std::string_view spec) {
  auto parsed = parseVerifySpec(spec);
  if (!parsed.ok())
    return parsed.error();
  return loadSigningKey(parsed->scheme, parsed->envVar);
}

std::shared_ptr<const SignatureCheck> checkSignature(const SigningKey& key,
                                                     const IncomingRequest& req,
                                                     std::chrono::system_clock::time_point now) {
  return std::make_shared<const SignatureCheck>(
      signature::Describe(key.scheme, signature::Verify(req, key.scheme, key.secret, now)));
}

void signReplay(const SigningKey& key, IncomingRequest& req, bool fresh,
                std::chrono::system_clock::time_point now) {
  bool signedAfresh = false;
  if (fresh) {
    auto headers = signature::Sign(req.RawBody, key.scheme, key.secret, now,
                                   signature::MessageId(req.Headers));
    if (headers.ok()) { // a public key cannot sign: the replay goes as it is
      req.Headers = signature::ReplaceHeaders(req.Headers, key.scheme, *headers);
      signedAfresh = true;
    }
  }
  auto check = signature::Describe(key.scheme, signature::Verify(req, key.scheme, key.secret, now));
  check.resigned = signedAfresh;
  req.Signature = std::make_shared<const SignatureCheck>(std::move(check));
}

} // namespace tarn::cli
