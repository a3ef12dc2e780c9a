/*
 * Reduces an error text to a few words by searching its lower-cased form for known phrases. Both
 * public functions look the text up through knownCause with a table of their own, and text that no
 * entry matches is trimmed, has its control characters escaped and is cut to length. The forward
 * side handles timeouts before its table because it also reports the duration; the relay side
 * treats them as one more entry and, without a match, picks the first reason out of a multi-line
 * list.
 */
#include "cli/short_reason.h"

#include <initializer_list>

#include "base/base.h"

namespace tarn::cli {
namespace {

struct Cause {
  std::initializer_list<std::string_view> needles; // lower case
  std::string_view words;
};

// The first cause found wins, so the likelier ones come first.
constexpr std::size_t kMaxShown = 60;

// Only the error is lowered, so a needle with an upper-case letter would never match. The result
// is a view of the table's words, not of the local copy, and is empty when nothing matches.
std::string_view knownCause(std::string_view error, std::initializer_list<Cause> causes) {
  const std::string lower = asciiLower(error);
  for (const Cause& c : causes)
    for (std::string_view n : c.needles)
      if (lower.find(n) != std::string::npos)
        return c.words;
  return {};
}

/// At most kMaxShown code points, an ellipsis marking a cut.
std::string cut(std::string_view text) {
  std::string out;
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A byte of the form 10xxxxxx continues a UTF-8 character and is not counted, so a cut falls
    // before a lead byte and not inside a character. Text of 60 characters comes back whole; the
    // 61st is replaced by the ellipsis.
    if ((c & 0xC0) != 0x80 && points++ == kMaxShown)
      return out + "\u2026";
    out += text[i];
  }
  return out;
}

/// "timed out after 25 s" from libcurl's "Operation timed out after 25001 milliseconds ...".
std::string timedOutAfter(std::string_view lower) {
  const std::size_t at = lower.find("timed out after ");
  if (at == std::string_view::npos)
    return "timed out";
  // 16 is the length of "timed out after " with its trailing space.
  std::string_view rest = lower.substr(at + 16);
  long long ms = 0;
  std::size_t digits = 0;
  // Stopping at 12 digits keeps ms from overflowing. A longer number leaves a digit where the unit
  // should be, so the test below falls back to the plain words.
  while (digits < rest.size() && digits < 12 && rest[digits] >= '0' && rest[digits] <= '9')
    ms = ms * 10 + (rest[digits++] - '0');
  if (digits == 0 || !rest.substr(digits).starts_with(" milliseconds"))
    return "timed out";
  // The division drops the remainder: 25001 gives 25 s and 1999 gives 1 s. Anything below 1000
  // would give 0 s, so it stays in milliseconds.
  if (ms < 1000)
    return "timed out after " + std::to_string(ms) + " ms";
  return "timed out after " + std::to_string(ms / 1000) + " s"; // libcurl is a little late
}

} // namespace

std::string forwardShortReason(std::string_view error) {
  const std::string lower = asciiLower(error);
  if (lower.find("timed out") != std::string::npos ||
      lower.find("timeout was reached") != std::string::npos)
    return timedOutAfter(lower);
  // The certificate rows must stay above the "ssl" row: "SSL certificate problem: ..." contains
  // both needles, and the first row that matches decides.
  const std::string_view known = knownCause(
      error,
      {
          {{"connection refused", "couldn't connect", "failed to connect"}, "connection refused"},
          {{"could not resolve", "couldn't resolve", "name or service not known"},
           "host not found"},
          {{"subject name", "does not match target host", "no alternative certificate"},
           "TLS: certificate is for another host"},
          {{"certificate problem", "certificate verify failed", "unable to get local issuer",
            "self-signed", "self signed"},
           "TLS: certificate not trusted"},
          {{"ssl", "tls"}, "TLS handshake failed"},
          {{"empty reply"}, "closed without an answer"},
          {{"connection reset", "recv failure", "send failure", "broken pipe"}, "connection reset"},
          {{"aborted by an application callback", "session is ending"}, "cancelled"},
          {{"too many open files"}, "too many open files"},
          {{"bytes exceeds the limit of 16777216"}, "body over the 16 MiB limit"},
      });
  if (!known.empty())
    return std::string(known);
  return cut(escapeControls(trimSpace(error)));
}

std::string relayShortReason(std::string_view error) {
  // The table sees the whole text, so for a list of several failures the row order decides, not
  // the line order: a timeout on the first line and a refused connection on the second give
  // "connection refused".
  const std::string_view known = knownCause(
      error,
      {
          {{"connection refused", "couldn't connect", "failed to connect"}, "connection refused"},
          {{"could not resolve", "couldn't resolve", "name or service not known", "host not found",
            "no such host", "temporary failure in name"},
           "host not found"},
          {{"network is unreachable", "no route to host"}, "network unreachable"},
          {{"timed out", "timeout", "deadline exceeded"}, "timed out"},
          {{"certificate"}, "TLS certificate not trusted"},
          {{"ssl", "tls"}, "TLS handshake failed"},
          {{"connection reset", "broken pipe", "end of file"}, "connection dropped"},
      });
  if (!known.empty())
    return std::string(known);
  // The cascade's list: "all tunnel transports failed:\n  - grpc: why"; show the first why.
  std::string_view first = error;
  // The heading goes first, then everything after the next line, then the label: "  - grpc: why"
  // becomes "why". Text without a newline is kept whole, colons included.
  if (auto nl = first.find('\n'); nl != std::string_view::npos) {
    first.remove_prefix(nl + 1);
    first = first.substr(0, first.find('\n'));
    if (auto sep = first.find(": "); sep != std::string_view::npos)
      first.remove_prefix(sep + 2);
  }
  return cut(escapeControls(trimSpace(first)));
}

} // namespace tarn::cli
