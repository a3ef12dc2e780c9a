// Fresh signature headers for a body, as the provider would send them.

#include "signature/detail.h"

namespace tarn::signature {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string hexHmac(Hash h, const Secret& s, std::initializer_list<std::string_view> pieces) {
  return detail::hexEncode(detail::hmac(h, SecretAccess::key(s), pieces));
}

// Signs "id.timestamp.body" and returns the three headers, whose names differ between the two
// schemes only in their prefix. The id and time in the headers are the same strings that were
// signed, as a receiver rebuilds the message from them.
Headers standard(std::string_view body, const Scheme& scheme, const Secret& secret,
                 std::int64_t now, std::string_view id) {
  const std::string p = scheme.kind == Kind::Svix ? "svix-" : "webhook-";
  // A message id as the senders make them: "msg_" and random characters.
  const std::string msgId = id.empty() ? "msg_" + detail::randomHex(12) : std::string(id);
  const std::string t = std::to_string(now);
  std::string sig;
  if (SecretAccess::isEd25519(secret)) {
    // The ed25519 call takes its message in one piece, so the body is copied here; the HMAC branch
    // below passes pieces instead.
    const std::string message = msgId + "." + t + "." + std::string(body);
    sig = "v1a," + base64::encode(detail::ed25519Sign(SecretAccess::seed(secret), message));
  } else {
    sig = "v1," + base64::encode(detail::hmac(Hash::Sha256, SecretAccess::key(secret),
                                              {msgId, ".", t, ".", body}));
  }
  return {{p + "id", msgId}, {p + "timestamp", t}, {p + "signature", sig}};
}

} // namespace

// Builds the headers for one scheme from a single reading of `now`, so the time sent and the time
// signed cannot differ. `id` matters only to Standard Webhooks and Svix; a secret that holds just
// a public key is refused before any work.
Result<Headers> sign(std::string_view body, const Scheme& scheme, const Secret& secret,
                     std::chrono::system_clock::time_point now, std::string_view id) {
  if (!secret.canSign())
    return Error{"a public key can only verify; signing needs the \"whsk_\" private key"};
  const std::int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string ts = std::to_string(t);
  switch (scheme.kind) {
  case Kind::Stripe:
    // With time 1700000000 and body "{}", the signed text is "1700000000.{}", while the header
    // carries "t=1700000000,v1=" and the hex MAC.
    return Headers{
        {"Stripe-Signature", "t=" + ts + ",v1=" + hexHmac(Hash::Sha256, secret, {ts, ".", body})}};
  case Kind::StandardWebhooks:
  case Kind::Svix:
    return standard(body, scheme, secret, t, id);
  case Kind::Github:
    // Both headers cover the body alone, with the same key and different hashes.
    return Headers{{"X-Hub-Signature-256", "sha256=" + hexHmac(Hash::Sha256, secret, {body})},
                   {"X-Hub-Signature", "sha1=" + hexHmac(Hash::Sha1, secret, {body})}};
  case Kind::Slack:
    // The "v0:" that starts the signed text is separate from the "v0=" in front of the hex; both
    // are needed.
    return Headers{
        {"X-Slack-Request-Timestamp", ts},
        {"X-Slack-Signature", "v0=" + hexHmac(Hash::Sha256, secret, {"v0:", ts, ":", body})}};
  case Kind::Shopify:
    return Headers{{"X-Shopify-Hmac-Sha256",
                    base64::encode(detail::hmac(Hash::Sha256, SecretAccess::key(secret), {body}))}};
  case Kind::Hmac: {
    // Kept as raw bytes so that either encoding can be applied; the prefix is added after encoding
    // and is not signed.
    const std::string mac = detail::hmac(scheme.hash, SecretAccess::key(secret), {body});
    return Headers{
        {scheme.header, scheme.prefix + (scheme.encoding == Encoding::Hex ? detail::hexEncode(mac)
                                                                          : base64::encode(mac))}};
  }
  }
  return Error{"unknown signature scheme"};
}

// Copies the headers without those the scheme owns, then adds the fresh ones. Dropping comes first
// because the old names may be spelled in another letter case, which could otherwise leave the old
// and new header side by side.
HeaderMap replaceHeaders(const std::optional<HeaderMap>& headers, const Scheme& scheme,
                         const Headers& fresh) {
  std::vector<std::string> owned = schemeHeaders(scheme);
  if (scheme.kind == Kind::StandardWebhooks || scheme.kind == Kind::Svix) {
    // Both sets go, so a receiver never sees a stale signature beside the fresh one.
    for (const char* n : {"webhook-id", "webhook-timestamp", "webhook-signature", "svix-id",
                          "svix-timestamp", "svix-signature"})
      owned.emplace_back(n);
  }
  HeaderMap out;
  if (headers) {
    for (const auto& [k, v] : *headers) {
      bool drop = false;
      for (const auto& o : owned)
        drop = drop || equalsIgnoreCase(k, o);
      if (!drop)
        out.emplace(k, v);
    }
  }
  for (const auto& [k, v] : fresh)
    out[k] = v;
  return out;
}

// When both headers are present, "webhook-id" wins. An empty result, passed on to sign as `id`,
// makes it generate a new one.
std::string messageId(const std::optional<HeaderMap>& headers) {
  for (const char* n : {"webhook-id", "svix-id"})
    if (const std::string* v = detail::findHeader(headers, n))
      return *v;
  return {};
}

} // namespace tarn::signature
