// The secret's text to key material. Errors describe the form expected, never the text.

#include "signature/detail.h"

namespace tarn::signature {
namespace {

// Turns secret text into a Secret holding raw key bytes. Secret::parse sends Standard Webhooks and
// Svix secrets to standardSecret, where the prefix chooses between an ed25519 public key, an
// ed25519 private key and a base64 HMAC key. Every other scheme uses the text's own bytes as the
// HMAC key.
constexpr std::string_view kHmacPrefix = "whsec_";
constexpr std::string_view kPublicPrefix = "whpk_";
constexpr std::string_view kPrivatePrefix = "whsk_";

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

Result<Secret> standardSecret(std::string_view text) {
  if (startsWith(text, kPublicPrefix)) {
    auto key = detail::base64Decode(text.substr(kPublicPrefix.size()));
    if (!key || key->size() != 32)
      return Error{"the public key must be \"whpk_\" and the base64 of 32 bytes"};
    // The empty seed is what marks the secret as public-only.
    return SecretAccess::ed25519(std::move(*key), {});
  }
  if (startsWith(text, kPrivatePrefix)) {
    auto key = detail::base64Decode(text.substr(kPrivatePrefix.size()));
    // The 32-byte seed alone, or the seed followed by its public key.
    if (!key || (key->size() != 32 && key->size() != 64))
      return Error{"the private key must be \"whsk_\" and the base64 of 32 or 64 bytes"};
    std::string seed = key->substr(0, 32);
    std::string pub = detail::ed25519PublicOf(seed);
    // The public key is always derived from the seed; when the text brings its own copy, bytes 32
    // to 63, the two must agree.
    if (pub.empty() || (key->size() == 64 && !detail::sameBytes(pub, key->substr(32))))
      return Error{"the private key's second half is not its public key"};
    return SecretAccess::ed25519(std::move(pub), std::move(seed));
  }
  // Text without a prefix is taken as bare base64, so both spellings give the same key.
  std::string_view b64 = startsWith(text, kHmacPrefix) ? text.substr(kHmacPrefix.size()) : text;
  auto key = detail::base64Decode(b64);
  if (!key)
    return Error{"the secret must be base64, after an optional \"whsec_\""};
  return SecretAccess::hmac(std::move(*key));
}

} // namespace

Result<Secret> Secret::parse(const Scheme& scheme, std::string_view text) {
  if (text.empty())
    return Error{"the secret is empty"};
  if (scheme.kind == Kind::StandardWebhooks || scheme.kind == Kind::Svix)
    return standardSecret(text);
  // Nothing is decoded or stripped here: a "whsec_" in front would be part of the key.
  return SecretAccess::hmac(std::string(text));
}

} // namespace tarn::signature
