#pragma once
// The vocabulary of one relayed exchange, shared by the transports, the forwarder, the
// inspector and the session: the request as the relay delivered it and the local answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace tarn {

/// Header name -> one value (several values joined with ", ").
using HeaderMap = std::map<std::string, std::string>;

struct ForwardResult;

/// The most body a relayed request carries, on every transport; a larger one is answered
/// with 502 and never reaches the local target.
inline constexpr std::size_t kMaxRelayedBody = 16u << 20;

/// This client's own check of the sender's signature, made when the request arrived (the
/// relay's verdict, in its own words, stays in SignatureStatus). Holds no secret.
struct SignatureCheck {
  std::string scheme;  // "stripe", "hmac:X-Sig:sha256:hex", ...
  std::string outcome; // "valid", "invalid" or "unsigned"
  std::string problem; // with "invalid": "no header", "bad format", "no matching signature"
                       // or "timestamp outside tolerance"
  std::string detail;  // the header missing or unreadable, and how
  std::optional<std::int64_t> ageSeconds; // with a timestamp problem (negative: ahead)
  std::string checked;                    // what was checked, for people
  bool resigned = false;                  // a replay signed afresh before it was sent
};

/// The check as one compact JSON object, keys in field order (the absent ones left out).
void writeSignatureCheck(json::Writer& w, const SignatureCheck& check);

/// "valid", "unsigned", "invalid, no matching signature", "invalid, no header webhook-id",
/// "invalid, timestamp 412s old": the
/// short form of log lines; ", re-signed" follows for a replay signed afresh.
std::string signatureCheckShort(const SignatureCheck& check);

struct IncomingRequest {
  std::string RequestID;
  std::string Method;
  std::string Path;
  std::string QueryString;
  std::optional<HeaderMap> Headers; // nullopt: the relay sent none
  Bytes RawBody;                    // raw bytes, shared by every reader
  std::string SourceID;
  std::string SignatureStatus;
  std::shared_ptr<const SignatureCheck> Signature; // set when the session checks signatures
};

/// What the local target was sent when the user's header options changed the relayed
/// request. Names are lower case; the marks compare with the relayed headers.
struct SentHeaders {
  HeaderMap Headers;                  // every header sent, "host" included (Content-Length not)
  bool HostChosen = false;            // "host" came from the options, not from the target URL
  std::vector<std::string> Added;     // sent, not among the relayed headers
  std::vector<std::string> Rewritten; // relayed, sent with another value
  std::vector<std::string> Removed;   // relayed, not sent because the options removed them
};

/// "added", "rewritten", "removed" or "" for a header name (any case) of either side.
std::string_view headerEdit(const SentHeaders& sent, std::string_view name);

struct ForwardResult {
  std::string RequestID;
  std::int64_t StatusCode = 0;
  std::optional<HeaderMap> Headers; // always set by ForwardRaw
  Bytes RawBody;                    // raw bytes, shared by every reader
  std::int64_t LatencyMs = 0;
  std::string Error;
  bool Truncated = false; // the body was cut at a size limit
  // Set only when the header options changed what the target was sent; shared, not copied.
  std::shared_ptr<const SentHeaders> Sent;
  std::string Route; // the route that took the request; empty in a session without routes
};

/// The most an answer may take on a transport whose messages have a size limit.
struct AnswerLimit {
  std::size_t maxBytes = 0; ///< 0: answers go whole
  /// The encoded size of `answer` were its body `bodyBytes` long.
  std::function<std::size_t(const ForwardResult& answer, std::size_t bodyBytes)> encodedSize;
  std::string what; ///< names the limit in the log line of a cut: "gRPC's 4 MiB message limit"
};

/// The way back for one relayed request: the transport's limit and its send, handed over with
/// the request. Move-only; the answer is sent at most once. The send only encodes and queues,
/// never waits, so it may run on any thread, a loop's included. A responder dropped unsent
/// sends nothing (the session is ending).
class Responder {
public:
  using Send = std::function<void(ForwardResult)>;

  Responder() = default;
  Responder(AnswerLimit limit, Send send) : limit_(std::move(limit)), send_(std::move(send)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  const AnswerLimit& limit() const { return limit_; }
  /// Cuts `answer`'s body so the encoded answer fits the limit, marking it Truncated;
  /// returns how many bytes were cut (0 when it fits or there is no limit).
  std::size_t fit(ForwardResult& answer) const;
  /// Sends `answer` as it is (fit it first); later calls do nothing.
  void send(ForwardResult answer);
  /// Not yet sent.
  explicit operator bool() const { return static_cast<bool>(send_); }

private:
  AnswerLimit limit_;
  Send send_;
};

} // namespace tarn
