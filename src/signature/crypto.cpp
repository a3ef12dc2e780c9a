// The OpenSSL calls, in one place: HMAC through EVP_MAC, ed25519 through EVP_PKEY.

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "signature/detail.h"

namespace tarn::signature::detail {
namespace {

// Computes HMACs, makes and checks ed25519 signatures, and produces random bytes and hex text
// through OpenSSL. Each OpenSSL object is held in an Owned pointer whose deleter picks the
// matching free function by argument type, so every early return releases what was made before it.
// Failure comes back as a value: an empty string where bytes were expected, false from the
// verifier. Signatures, MACs and public keys are raw bytes; turning them into header text is left
// to the caller.
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
template <class T> using Owned = std::unique_ptr<T, MacFree>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

std::string hmac(Hash hash, std::string_view key, std::initializer_list<std::string_view> pieces) {
  Owned<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // A failed fetch leaves both pointers null, so the single check on the context covers both
  // steps.
  Owned<EVP_MAC_CTX> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  if (!ctx)
    return {};
  // OpenSSL's parameter takes a mutable, terminated string, hence the copy out of the literal. The
  // longer name, "SHA256", needs 7 bytes with its terminator; a longer digest name would need a
  // bigger buffer. Size 0 in the parameter makes OpenSSL measure the string itself.
  char digest[8];
  std::string_view name = hash == Hash::Sha1 ? "SHA1" : "SHA256";
  name.copy(digest, name.size());
  digest[name.size()] = '\0';
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is still a key to HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNone = 0;
  const unsigned char* k = key.empty() ? &kNone : bytesOf(key);
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1)
    return {};
  // Feeding the pieces in order gives the same MAC as one joined text, so {ts, ".", body} needs no
  // copy of the body. An empty piece adds nothing and may have a null pointer, so it is skipped.
  for (std::string_view p : pieces)
    if (!p.empty() && EVP_MAC_update(ctx.get(), bytesOf(p), p.size()) != 1)
      return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out, &n, sizeof out) != 1)
    return {};
  // `n` is the digest's real length, 20 for SHA-1 or 32 for SHA-256, not the buffer's.
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string ed25519Sign(std::string_view seed, std::string_view message) {
  Owned<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed), seed.size()));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // No digest is named because ed25519 does its own hashing; OpenSSL requires null here.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return {};
  std::string sig(64, '\0');
  // Goes in as the room available, 64 bytes being an ed25519 signature's size, and comes out as
  // the length written.
  std::size_t n = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytesOf(message),
                     message.size()) != 1)
    return {};
  sig.resize(n);
  return sig;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view sig) {
  Owned<EVP_PKEY> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), publicKey.size()));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // OpenSSL returns 0 for a mismatch and may return a negative number for other errors, so only
  // exactly 1 counts as valid; a plain truth test would accept the errors.
  return EVP_DigestVerify(ctx.get(), bytesOf(sig), sig.size(), bytesOf(message), message.size()) ==
         1;
}

std::string ed25519PublicOf(std::string_view seed) {
  Owned<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed), seed.size()));
  std::string pub(32, '\0');
  std::size_t n = pub.size();
  if (!key ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1)
    return {};
  pub.resize(n);
  return pub;
}

bool sameBytes(std::string_view a, std::string_view b) {
  // Differing lengths end the comparison at once; only the contents are compared in constant time.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string randomHex(std::size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    return {};
  return hexEncode(raw);
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from turning negative, which would make the shifted
  // index negative. 0xAF gives indexes 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

} // namespace tarn::signature::detail
