// Checking a request's signature, scheme by scheme, in the order each provider's own library
// checks: headers, then (where the provider does it first) the timestamp, then the bytes.

#include "signature/detail.h"

namespace tarn::signature {
namespace {

using detail::findHeader;

// Carries the `checked` text through one scheme's check. Each scheme function builds it before its
// first return, so that every verdict, the unsigned one included, says what was or would have been
// checked.
struct Judge {
  std::string checked;

  Verdict valid() const { return {Outcome::Valid, Fault::None, {}, 0, checked}; }
  Verdict unsignedRequest() const { return {Outcome::Unsigned, Fault::None, {}, 0, checked}; }
  Verdict invalid(Fault f, std::string detail = {}) const {
    return {Outcome::Invalid, f, std::move(detail), 0, checked};
  }
  // `age` is now minus the signed time, so a negative one means a timestamp ahead of the clock.
  // The other verdicts leave ageSeconds at 0.
  Verdict stale(std::int64_t age) const {
    return {Outcome::Invalid, Fault::Timestamp, {}, age, checked};
  }
};

std::string hashName(Hash h) {
  return h == Hash::Sha1 ? "HMAC-SHA1" : "HMAC-SHA256";
}

// The time rule as a tail for the `checked` text. With a tolerance of 300, "t" one way gives ", t
// at most 300s old", and two ways ", t within 300s of now". Pass the same `bothWays` as to
// outside(), or the text describes another rule than the one applied.
std::string within(const Scheme& s, std::string_view what, bool bothWays) {
  return ", " + std::string(what) + (bothWays ? " within " : " at most ") +
         std::to_string(s.tolerance.count()) + (bothWays ? "s of now" : "s old");
}

// The cast drops fractions toward zero: 10.9 s after the epoch counts as 10.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The bound itself is accepted: with a tolerance of 300 an age of 300 passes and 301 fails. An age
// of -301 fails only when `bothWays` is set.
bool outside(std::int64_t age, const Scheme& s, bool bothWays) {
  const std::int64_t tol = s.tolerance.count();
  return age > tol || (bothWays && age < -tol);
}

// Here the bytes are judged before the time, so a Timestamp fault means that a signature did
// match, and an old request with a wrong signature reports NoMatch.
Verdict stripe(const IncomingRequest& req, const Scheme& s, const Secret& secret,
               std::int64_t now) {
  const Judge j{"Stripe-Signature: v1 = HMAC-SHA256 of \"t.body\" in hex" + within(s, "t", false)};
  const std::string* h = findHeader(req.Headers, "Stripe-Signature");
  // A missing signature header makes a request unsigned rather than invalid, in every scheme of
  // this file; only a header that is present can fail.
  if (!h)
    return j.unsignedRequest();
  const detail::StripeHeader p = detail::parseStripeHeader(*h);
  if (!p.timestamp)
    return j.invalid(Fault::BadFormat, "Stripe-Signature has no t=<seconds>");
  if (p.v1.empty())
    return j.invalid(Fault::BadFormat, "Stripe-Signature has no v1=");
  // The signed text is rebuilt from the parsed number in plain decimal, not from the header's own
  // characters.
  const std::string t = std::to_string(*p.timestamp);
  const std::string expected = detail::hexEncode(
      detail::hmac(Hash::Sha256, SecretAccess::key(secret), {t, ".", req.RawBody.view()}));
  // The header may hold several v1 items, and one that matches is enough.
  bool match = false;
  for (const auto& v : p.v1)
    match = detail::sameBytes(v, expected) || match; // every one compared, in the same time
  if (!match)
    return j.invalid(Fault::NoMatch);
  // Stripe's library refuses old timestamps only, not ones ahead of its clock.
  if (const std::int64_t age = now - *p.timestamp; outside(age, s, false))
    return j.stale(age);
  return j.valid();
}

// Serves both header sets and both key types. The timestamp is judged before the signatures are
// even parsed, so unlike in stripe() a Timestamp fault says nothing about whether the signature
// matches.
Verdict standard(const IncomingRequest& req, const Scheme& s, const Secret& secret,
                 std::int64_t now) {
  const bool ed = SecretAccess::isEd25519(secret);
  // Svix's library reads either set of names; so does this, whichever the scheme's word.
  std::string_view prefix = "webhook-";
  // When a request has both signature headers, the webhook- one decides and the svix- one is not
  // read.
  const std::string* sig = findHeader(req.Headers, "webhook-signature");
  if (!sig) {
    prefix = "svix-";
    sig = findHeader(req.Headers, "svix-signature");
  }
  // With neither header present the scheme's kind only picks the names shown in the unsigned
  // verdict.
  if (!sig)
    prefix = s.kind == Kind::Svix ? "svix-" : "webhook-";
  // The set that supplied the signature also names the id and timestamp: svix-signature beside
  // webhook-id alone is a NoHeader fault for svix-id.
  const std::string p(prefix);
  const Judge j{p + "signature: " +
                (ed ? "v1a = ed25519 of \"id.timestamp.body\""
                    : "v1 = HMAC-SHA256 of \"id.timestamp.body\" in base64") +
                within(s, p + "timestamp", true)};
  if (!sig)
    return j.unsignedRequest();
  const std::string* id = findHeader(req.Headers, p + "id");
  if (!id)
    return j.invalid(Fault::NoHeader, p + "id");
  const std::string* tsText = findHeader(req.Headers, p + "timestamp");
  if (!tsText)
    return j.invalid(Fault::NoHeader, p + "timestamp");
  const auto ts = detail::parseUnixSeconds(*tsText);
  if (!ts)
    return j.invalid(Fault::BadFormat, p + "timestamp is not a Unix time in seconds");
  if (const std::int64_t age = now - *ts; outside(age, s, true))
    return j.stale(age);
  // A list that is present but empty passes this test and ends as NoMatch below.
  const auto entries = detail::parseStandardSignatures(*sig);
  if (!entries)
    return j.invalid(Fault::BadFormat, p + "signature has no \"version,base64\" entry");
  const std::string t = std::to_string(*ts);
  bool match = false;
  // The key's type selects the entries that count: v1a for ed25519, v1 for HMAC. Entries of
  // another version are passed over, so a header holding only those ends as NoMatch.
  if (ed) {
    const std::string message = *id + "." + t + "." + req.RawBody.str();
    for (const auto& e : *entries)
      if (e.version == "v1a" && detail::ed25519Verify(SecretAccess::key(secret), message, e.bytes))
        match = true;
  } else {
    // Left as raw digest bytes, because the entries were already decoded from base64.
    const std::string expected = detail::hmac(Hash::Sha256, SecretAccess::key(secret),
                                              {*id, ".", t, ".", req.RawBody.view()});
    for (const auto& e : *entries)
      match = (e.version == "v1" && detail::sameBytes(e.bytes, expected)) || match;
  }
  return match ? j.valid() : j.invalid(Fault::NoMatch);
}

/// "<prefix><hex of digestBytes bytes>", the form GitHub and Slack send.
bool prefixedHex(std::string_view value, std::string_view prefix, std::size_t digestBytes) {
  // substr clamps its length, so a value shorter than the prefix simply compares unequal. Past
  // this test the value holds the whole prefix, and the substr below cannot throw.
  if (value.substr(0, prefix.size()) != prefix)
    return false;
  auto bytes = detail::hexDecode(value.substr(prefix.size()));
  return bytes && bytes->size() == digestBytes;
}

Verdict github(const IncomingRequest& req, const Secret& secret) {
  const Judge j{"X-Hub-Signature-256: sha256= HMAC-SHA256 of the body in hex"};
  const std::string* h = findHeader(req.Headers, "X-Hub-Signature-256");
  if (!h)
    return j.unsignedRequest();
  // Testing the form first keeps BadFormat apart from NoMatch: 64 hex digits decode to the 32
  // bytes of a SHA-256 digest.
  if (!prefixedHex(*h, "sha256=", 32))
    return j.invalid(Fault::BadFormat, "X-Hub-Signature-256 is not sha256=<64 hex digits>");
  const std::string expected =
      "sha256=" + detail::hexEncode(
                      detail::hmac(Hash::Sha256, SecretAccess::key(secret), {req.RawBody.view()}));
  return detail::sameBytes(*h, expected) ? j.valid() : j.invalid(Fault::NoMatch);
}

// The timestamp is judged before the signature's form, so a stale request with a malformed
// signature reports Timestamp.
Verdict slack(const IncomingRequest& req, const Scheme& s, const Secret& secret, std::int64_t now) {
  const Judge j{"X-Slack-Signature: v0= HMAC-SHA256 of \"v0:timestamp:body\" in hex" +
                within(s, "X-Slack-Request-Timestamp", true)};
  const std::string* sig = findHeader(req.Headers, "X-Slack-Signature");
  if (!sig)
    return j.unsignedRequest();
  const std::string* tsText = findHeader(req.Headers, "X-Slack-Request-Timestamp");
  if (!tsText)
    return j.invalid(Fault::NoHeader, "X-Slack-Request-Timestamp");
  const auto ts = detail::parseUnixSeconds(*tsText);
  if (!ts)
    return j.invalid(Fault::BadFormat, "X-Slack-Request-Timestamp is not a Unix time in seconds");
  if (const std::int64_t age = now - *ts; outside(age, s, true))
    return j.stale(age);
  if (!prefixedHex(*sig, "v0=", 32))
    return j.invalid(Fault::BadFormat, "X-Slack-Signature is not v0=<64 hex digits>");
  // The version is written "v0:" inside the signed text but "v0=" before the digest in the header.
  const std::string expected =
      "v0=" +
      detail::hexEncode(detail::hmac(Hash::Sha256, SecretAccess::key(secret),
                                     {"v0:", std::to_string(*ts), ":", req.RawBody.view()}));
  return detail::sameBytes(*sig, expected) ? j.valid() : j.invalid(Fault::NoMatch);
}

// Compares decoded digests, so the expected value is never encoded.
Verdict shopify(const IncomingRequest& req, const Secret& secret) {
  const Judge j{"X-Shopify-Hmac-Sha256: HMAC-SHA256 of the body in base64"};
  const std::string* h = findHeader(req.Headers, "X-Shopify-Hmac-Sha256");
  if (!h)
    return j.unsignedRequest();
  const auto got = detail::base64Decode(*h);
  if (!got || got->size() != 32)
    return j.invalid(Fault::BadFormat, "X-Shopify-Hmac-Sha256 is not the base64 of 32 bytes");
  const std::string expected =
      detail::hmac(Hash::Sha256, SecretAccess::key(secret), {req.RawBody.view()});
  return detail::sameBytes(*got, expected) ? j.valid() : j.invalid(Fault::NoMatch);
}

// The `checked` text follows the user's choices: header x-sig with prefix "sha256=" and the
// default hash and encoding reads "x-sig: sha256= HMAC-SHA256 of the body in hex".
Verdict generic(const IncomingRequest& req, const Scheme& s, const Secret& secret) {
  const bool hex = s.encoding == Encoding::Hex;
  const Judge j{s.header + ": " + (s.prefix.empty() ? "" : s.prefix + " ") + hashName(s.hash) +
                " of the body in " + (hex ? "hex" : "base64")};
  const std::string* h = findHeader(req.Headers, s.header);
  if (!h)
    return j.unsignedRequest();
  const std::string_view value = *h;
  // An empty prefix passes for any value, and the whole value is then the encoded digest.
  if (value.substr(0, s.prefix.size()) != s.prefix)
    return j.invalid(Fault::BadFormat, s.header + " does not begin with " + quote(s.prefix));
  const std::string_view encoded = value.substr(s.prefix.size());
  const auto got = hex ? detail::hexDecode(encoded) : detail::base64Decode(encoded);
  // Digest length in bytes: SHA-1 has 20 (40 hex digits), SHA-256 has 32 (64 hex digits).
  const std::size_t size = s.hash == Hash::Sha1 ? 20 : 32;
  if (!got || got->size() != size)
    return j.invalid(Fault::BadFormat, s.header + " is not " + (hex ? "the hex" : "the base64") +
                                           " of " + std::to_string(size) + " bytes");
  const std::string expected =
      detail::hmac(s.hash, SecretAccess::key(secret), {req.RawBody.view()});
  return detail::sameBytes(*got, expected) ? j.valid() : j.invalid(Fault::NoMatch);
}

} // namespace

// Takes the time once, in whole seconds, and hands it only to the schemes that sign a timestamp.
Verdict verify(const IncomingRequest& req, const Scheme& scheme, const Secret& secret,
               std::chrono::system_clock::time_point now) {
  const std::int64_t t = unixSeconds(now);
  switch (scheme.kind) {
  case Kind::Stripe:
    return stripe(req, scheme, secret, t);
  case Kind::StandardWebhooks:
  case Kind::Svix:
    return standard(req, scheme, secret, t);
  case Kind::Github:
    return github(req, secret);
  case Kind::Slack:
    return slack(req, scheme, secret, t);
  case Kind::Shopify:
    return shopify(req, secret);
  case Kind::Hmac:
    return generic(req, scheme, secret);
  }
  // Reached only by a kind outside the enumerators; the default verdict is unsigned, with nothing
  // in `checked`.
  return {};
}

} // namespace tarn::signature
