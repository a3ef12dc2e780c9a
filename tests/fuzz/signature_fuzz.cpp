// Feeds arbitrary bytes to the signature header readers and to Verify under every scheme.
// Properties: the strict decoders accept only what encodes back to the same text; a parsed
// Stripe header keeps only v1 items; Verify gives one verdict and never "valid" for headers
// the input made up (the input cannot know the secret).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_check.h"
#include "signature/detail.h"

namespace {

using namespace tarn;
using fuzz::check;

const char* const kSchemes[] = {
    "stripe", "standard-webhooks", "svix",       "github",
    "slack",  "shopify",           "hmac:X-Sig", "hmac:X-Sig:sha1:base64:sha1="};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto hex = signature::detail::hexDecode(in))
    check(hex->size() * 2 == in.size(), "hex length");
  if (auto b64 = signature::detail::base64Decode(in))
    check(base64::encode(*b64) == in, "base64 is canonical");
  if (auto t = signature::detail::parseUnixSeconds(in))
    check(std::to_string(*t) == in || (in.size() > 1 && in[in.front() == '-' ? 1 : 0] == '0'),
          "unix seconds read back");
  const auto stripe = signature::detail::parseStripeHeader(in);
  for (const auto& v : stripe.v1)
    check(v.size() <= in.size(), "stripe item within the header");
  if (auto entries = signature::detail::parseStandardSignatures(in))
    for (const auto& e : *entries)
      check(!e.version.empty() && e.bytes.size() <= in.size(), "standard entry");

  // The same bytes as every header a scheme reads, split at the first NUL into header text
  // and body.
  const auto nul = in.find('\0');
  const std::string value(in.substr(0, nul));
  IncomingRequest req;
  req.RawBody = nul == std::string_view::npos ? std::string() : std::string(in.substr(nul + 1));
  req.Headers = HeaderMap{};
  for (const char* name :
       {"Stripe-Signature", "webhook-id", "webhook-timestamp", "webhook-signature", "svix-id",
        "svix-timestamp", "svix-signature", "X-Hub-Signature-256", "X-Slack-Signature",
        "X-Slack-Request-Timestamp", "X-Shopify-Hmac-Sha256", "X-Sig"})
    (*req.Headers)[name] = value;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  for (const char* word : kSchemes) {
    const auto scheme = signature::parseScheme(word).value();
    auto secret = signature::Secret::parse(scheme, "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
    const auto v = signature::verify(req, scheme, secret.value(), now);
    check(v.outcome != signature::Outcome::Valid, "made-up signature accepted");
    check(!v.text().empty(), "verdict text");
  }
  return 0;
}
