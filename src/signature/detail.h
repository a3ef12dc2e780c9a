#pragma once
// What the module's files share and nothing outside it sees: the secret's insides and the
// OpenSSL primitives.

#include <string>
#include <string_view>

#include "signature/signature.h"

namespace tarn::signature {

struct SecretAccess {
  static bool isPublicKey(const Secret& s) { return s.form_ == Secret::Form::Ed25519Public; }
  static bool isEd25519(const Secret& s) { return s.form_ != Secret::Form::Hmac; }
  static const std::string& key(const Secret& s) { return s.key_; }
  static const std::string& seed(const Secret& s) { return s.seed_; }
  static Secret hmac(std::string key) {
    Secret s;
    s.key_ = std::move(key);
    return s;
  }
  static Secret ed25519(std::string publicKey, std::string seed) {
    Secret s;
    s.form_ = seed.empty() ? Secret::Form::Ed25519Public : Secret::Form::Ed25519Private;
    s.key_ = std::move(publicKey);
    s.seed_ = std::move(seed);
    return s;
  }
};

namespace detail {

/// HMAC of the pieces, one after another, as if they were one text (no copy of the body).
std::string hmac(Hash hash, std::string_view key, std::initializer_list<std::string_view> pieces);
/// ed25519 over `message`; "" when OpenSSL refuses the key.
std::string ed25519Sign(std::string_view seed, std::string_view message);
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view sig);
/// The public key of a 32-byte seed; "" when OpenSSL refuses it.
std::string ed25519PublicOf(std::string_view seed);
/// Compares in time that does not depend on where the texts differ.
bool sameBytes(std::string_view a, std::string_view b);
/// `n` random bytes from OpenSSL's generator, as lower-case hex.
std::string randomHex(std::size_t n);
std::string hexEncode(std::string_view bytes);

/// The value of a header (any letter case), or nullptr.
const std::string* findHeader(const std::optional<HeaderMap>& headers, std::string_view name);

} // namespace detail
} // namespace tarn::signature
