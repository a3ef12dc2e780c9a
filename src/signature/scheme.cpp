// Scheme words, the headers each scheme owns, and the verdict's words.

#include "base/base.h"
#include "signature/detail.h"

namespace tarn::signature {
namespace {

// Translates scheme text to a Scheme and back, and puts verdicts into words. parseScheme takes the
// first field off the text, then either looks it up in the table of plain words or passes the
// remaining fields to parseHmac. schemeName reads the same table in the other direction, so a word
// added there works both ways. The header lists from schemeHeaders tell the signing code which old
// headers to remove, and describe joins the scheme's name with the verdict's words into one
// record.
struct Named {
  std::string_view word;
  Kind kind;
};
constexpr Named kNamed[] = {
    {"stripe", Kind::Stripe}, {"standard-webhooks", Kind::StandardWebhooks},
    {"svix", Kind::Svix},     {"github", Kind::Github},
    {"slack", Kind::Slack},   {"shopify", Kind::Shopify},
};

Error schemeError(std::string_view text, std::string_view why) {
  return Error{"signature scheme " + quote(text) + ": " + std::string(why)};
}

/// The next ":"-separated field, taken off the front of `rest`.
std::string_view takeField(std::string_view& rest) {
  const auto colon = rest.find(':');
  std::string_view field = rest.substr(0, colon);
  // The colon is dropped with the field: "sha1:hex" yields "sha1" and leaves "hex". A last field
  // and a trailing colon both leave `rest` empty, so callers see no further field in either case.
  rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  return field;
}

// Reads header, hash, encoding and prefix by position, so "X-Sig:sha1:base64:v0=" fills all four.
// Fields left off the end keep the Scheme's defaults, but one in the middle cannot be skipped:
// "X-Sig::hex" fails on the empty hash. `text` is the whole original, used only in error messages.
Result<Scheme> parseHmac(std::string_view text, std::string_view rest) {
  Scheme s;
  s.kind = Kind::Hmac;
  // Must be read before takeField shortens `rest`; afterwards a lone header name would look like
  // no fields at all.
  const bool hasFields = !rest.empty();
  s.header = std::string(takeField(rest));
  if (!hasFields || !isHttpToken(s.header))
    return schemeError(text,
                       "hmac needs a header name: hmac:HEADER[:sha256|sha1[:hex|base64[:PREFIX]]]");
  if (!rest.empty()) {
    const std::string hash = asciiLower(takeField(rest));
    if (hash == "sha256")
      s.hash = Hash::Sha256;
    else if (hash == "sha1")
      s.hash = Hash::Sha1;
    else
      return schemeError(text, "the hash must be sha256 or sha1");
  }
  if (!rest.empty()) {
    const std::string enc = asciiLower(takeField(rest));
    if (enc == "hex")
      s.encoding = Encoding::Hex;
    else if (enc == "base64")
      s.encoding = Encoding::Base64;
    else
      return schemeError(text, "the encoding must be hex or base64");
  }
  s.prefix = std::string(rest); // the rest, colons and all
  // The prefix becomes part of a header value when signing, so it must be legal there.
  if (!isHttpFieldValue(s.prefix))
    return schemeError(text, "the prefix holds a control character");
  return s;
}

} // namespace

Result<Scheme> parseScheme(std::string_view text) {
  std::string_view rest = text;
  // Lower-casing makes the scheme word match in any letter case.
  const std::string word = asciiLower(takeField(rest));
  if (word == "hmac")
    return parseHmac(text, rest);
  for (const auto& n : kNamed) {
    if (word == n.word) {
      // Looks in the whole text, because `rest` is empty for "stripe:" just as for "stripe"; this
      // way the stray colon is refused too.
      if (text.find(':') != std::string_view::npos)
        return schemeError(text, "only hmac takes options");
      Scheme s;
      s.kind = n.kind;
      return s;
    }
  }
  return schemeError(text, "unknown (known: " + std::string(kSchemeWords) + ")");
}

std::string schemeName(const Scheme& scheme) {
  for (const auto& n : kNamed)
    if (n.kind == scheme.kind)
      return std::string(n.word);
  // Hash and encoding are written even if the user left them out, since the prefix is read by
  // position and must come fourth. The result, such as "hmac:X-Sig:sha1:base64:v0=", parses back
  // to the same scheme.
  std::string s = "hmac:" + scheme.header;
  s += scheme.hash == Hash::Sha1 ? ":sha1" : ":sha256";
  s += scheme.encoding == Encoding::Base64 ? ":base64" : ":hex";
  if (!scheme.prefix.empty())
    s += ":" + scheme.prefix;
  return s;
}

std::vector<std::string> schemeHeaders(const Scheme& scheme) {
  switch (scheme.kind) {
  case Kind::Stripe:
    return {"Stripe-Signature"};
  case Kind::StandardWebhooks:
    return {"webhook-id", "webhook-timestamp", "webhook-signature"};
  case Kind::Svix:
    return {"svix-id", "svix-timestamp", "svix-signature"};
  case Kind::Github:
    // GitHub sends the older SHA-1 header beside the SHA-256 one.
    return {"X-Hub-Signature-256", "X-Hub-Signature"};
  case Kind::Slack:
    return {"X-Slack-Request-Timestamp", "X-Slack-Signature"};
  case Kind::Shopify:
    return {"X-Shopify-Hmac-Sha256"};
  case Kind::Hmac:
    return {scheme.header};
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return {};
}

std::string_view outcomeWord(Outcome o) {
  switch (o) {
  case Outcome::Valid:
    return "valid";
  case Outcome::Invalid:
    return "invalid";
  case Outcome::Unsigned:
    return "unsigned";
  }
  return "";
}

std::string_view faultWord(Fault f) {
  switch (f) {
  case Fault::None:
    return "";
  case Fault::NoHeader:
    return "no header";
  case Fault::BadFormat:
    return "bad format";
  case Fault::NoMatch:
    return "no matching signature";
  case Fault::Timestamp:
    return "timestamp outside tolerance";
  }
  return "";
}

std::string Verdict::text() const {
  std::string s(outcomeWord(outcome));
  // Only an invalid verdict carries a reason; the other outcomes are a single word.
  if (outcome != Outcome::Invalid)
    return s;
  s += ": ";
  s += faultWord(fault);
  if (fault == Fault::Timestamp) {
    // A negative age means the timestamp lies in the future, so the sign becomes a word: -40 reads
    // "(40s ahead)" and 400 reads "(400s old)". For this fault the age takes the place of
    // `detail`.
    const std::int64_t a = ageSeconds < 0 ? -ageSeconds : ageSeconds;
    s += " (" + std::to_string(a) + (ageSeconds < 0 ? "s ahead)" : "s old)");
  } else if (!detail.empty()) {
    s += " (" + detail + ")";
  }
  return s;
}

SignatureCheck describe(const Scheme& scheme, const Verdict& v) {
  SignatureCheck c;
  c.scheme = schemeName(scheme);
  c.outcome = std::string(outcomeWord(v.outcome));
  c.problem = std::string(faultWord(v.fault));
  c.detail = v.detail;
  // The age is passed on only when it is the reason for the fault; otherwise the field keeps its
  // default.
  if (v.fault == Fault::Timestamp)
    c.ageSeconds = v.ageSeconds;
  c.checked = v.checked;
  return c;
}

} // namespace tarn::signature
