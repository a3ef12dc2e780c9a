#pragma once
// Webhook signatures as the senders' own libraries make and check them: which scheme a
// request claims, whether its signature holds for these exact bytes, and fresh headers for
// a body that was edited. HMAC, hashes and ed25519 come from OpenSSL.
//
// A secret never leaves this module in any text: errors and verdicts name the scheme, the
// headers and the fault, never the key.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "exchange/exchange.h"

namespace tarn::signature {

enum class Kind {
  Stripe,           // Stripe-Signature: t=...,v1=<hex> over "t.body"
  StandardWebhooks, // webhook-id/-timestamp/-signature: v1,<base64> over "id.ts.body"
  Svix,             // the same with svix-* headers (both sets are accepted)
  Github,           // X-Hub-Signature-256: sha256=<hex>
  Slack,            // X-Slack-Signature: v0=<hex> over "v0:ts:body"
  Shopify,          // X-Shopify-Hmac-Sha256: <base64>
  Hmac,             // a header of the user's choosing
};

enum class Hash { Sha256, Sha1 };
enum class Encoding { Hex, Base64 };

struct Scheme {
  Kind kind = Kind::Stripe;
  // Generic HMAC only.
  std::string header; // as the user wrote it
  Hash hash = Hash::Sha256;
  Encoding encoding = Encoding::Hex;
  std::string prefix; // before the encoded digest, e.g. "sha256="
  /// How far a signed timestamp may lie from now, where the scheme has one.
  std::chrono::seconds tolerance{300};
};

/// "stripe", "standard-webhooks", "svix", "github", "slack", "shopify", or
/// "hmac:HEADER[:sha256|sha1[:hex|base64[:PREFIX]]]" (the prefix is the rest, colons and all).
Result<Scheme> parseScheme(std::string_view text);

/// The scheme's word as parseScheme reads it ("hmac:x-sig:sha1:base64").
std::string schemeName(const Scheme& scheme);

/// The header names the scheme reads and writes, in the casing its provider documents.
std::vector<std::string> schemeHeaders(const Scheme& scheme);

/// The words parseScheme knows, for help texts and completions.
inline constexpr std::string_view kSchemeWords =
    "stripe|standard-webhooks|svix|github|slack|shopify|hmac:HEADER[:sha256|sha1[:hex|base64[:"
    "PREFIX]]]";

/// Key material, parsed once from the secret's text. Opaque on purpose: nothing prints it.
class Secret {
public:
  /// Standard Webhooks and Svix: "whsec_<base64>" (the prefix optional) for HMAC,
  /// "whpk_<base64 of 32 bytes>" an ed25519 public key (verify only), "whsk_<base64 of the
  /// 32-byte seed or 64-byte key>" an ed25519 private key. Every other scheme: the text as
  /// it is, not empty. Errors say what is wrong with the form, never what the secret holds.
  static Result<Secret> parse(const Scheme& scheme, std::string_view text);

  bool canSign() const { return form_ != Form::Ed25519Public; }

private:
  friend struct SecretAccess;
  enum class Form { Hmac, Ed25519Public, Ed25519Private };
  Secret() = default;
  Form form_ = Form::Hmac;
  std::string key_;  // the HMAC key, or the ed25519 public key
  std::string seed_; // the ed25519 private seed
};

enum class Outcome { Valid, Invalid, Unsigned };

enum class Fault {
  None,
  NoHeader,  // a header the signature needs beside it is missing
  BadFormat, // a header is there but cannot be read
  NoMatch,   // no signature in it matches these bytes
  Timestamp, // signed, but outside the tolerance
};

struct Verdict {
  Outcome outcome = Outcome::Unsigned;
  Fault fault = Fault::None;
  std::string detail;          // the header that is missing or unreadable, and how
  std::int64_t ageSeconds = 0; // Fault::Timestamp: now minus the signed time (negative: ahead)
  std::string checked;         // what was checked, e.g. "Stripe-Signature: v1 HMAC-SHA256 ..."

  /// "valid", "unsigned", or "invalid: no matching signature" and the like.
  std::string text() const;
};

/// "valid", "invalid", "unsigned".
std::string_view outcomeWord(Outcome o);
/// "no header", "bad format", "no matching signature", "timestamp outside tolerance"; "" for
/// none.
std::string_view faultWord(Fault f);

/// Checks the request's signature headers (any letter case) against its body. `now` is the
/// moment the request is judged at; only the timestamped schemes look at it.
Verdict verify(const IncomingRequest& req, const Scheme& scheme, const Secret& secret,
               std::chrono::system_clock::time_point now);

/// The verdict as the exchange carries it to the log and the inspector.
SignatureCheck describe(const Scheme& scheme, const Verdict& verdict);

/// The headers that sign `body` at `now`. `id` is the message id of the Standard Webhooks
/// forms (a fresh one is made when empty); other schemes ignore it. Fails only for a secret
/// that cannot sign (a public key).
Result<std::vector<std::pair<std::string, std::string>>>
sign(std::string_view body, const Scheme& scheme, const Secret& secret,
     std::chrono::system_clock::time_point now, std::string_view id = {});

/// `headers` with the scheme's headers (any case) replaced by `fresh`.
HeaderMap replaceHeaders(const std::optional<HeaderMap>& headers, const Scheme& scheme,
                         const std::vector<std::pair<std::string, std::string>>& fresh);

/// The message id a Standard Webhooks request carries (webhook-id or svix-id), "" if none.
std::string messageId(const std::optional<HeaderMap>& headers);

namespace detail {
// Header parsers, exposed for the fuzz target and the tests.
struct StripeHeader {
  std::optional<std::int64_t> timestamp;
  std::vector<std::string> v1;
};
/// Comma-separated "key=value" items; unknown keys are skipped, as Stripe's library does.
StripeHeader parseStripeHeader(std::string_view value);

struct VersionedSignature {
  std::string version; // "v1", "v1a", ...
  std::string bytes;   // decoded
};
/// Space-separated "version,base64" entries; an entry whose signature is not base64 is
/// skipped; nullopt when no entry has the form at all.
std::optional<std::vector<VersionedSignature>> parseStandardSignatures(std::string_view value);

/// A decimal Unix time in seconds: digits only, an optional leading "-"; nullopt otherwise.
std::optional<std::int64_t> parseUnixSeconds(std::string_view text);

/// Strict decoders: nullopt on any other character or a wrong length.
std::optional<std::string> hexDecode(std::string_view text);
std::optional<std::string> base64Decode(std::string_view text);
} // namespace detail

} // namespace tarn::signature
