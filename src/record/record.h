#pragma once
// Saved traffic: a recording is one JSON object per line, each an exchange as it completed
// (the request as the relay delivered it, the answer as the target gave it). An appending
// writer on a thread of its own keeps the request path free of disk writes; a bounded reader
// takes a recording or a HAR document back; HAR entries are written so that they keep the
// bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "exchange/exchange.h"

namespace tarn::record {

/// Header lines in order, duplicates kept.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

/// One request and its answer, as recorded.
struct Exchange {
  std::string id;
  std::string time; // RFC 3339, UTC: when the answer was complete
  std::string sessionId;
  std::string mode;        // "tunnel", "listen", or "" when unknown (a HAR from elsewhere)
  std::string target;      // the local target the request was forwarded to
  std::string sessionName; // the session's name in a project file ("" for a session alone)
  std::string route;       // the route that took the request ("" without routes)
  std::string sourceId;
  std::string signatureStatus; // the relay's verdict, in its words
  std::string signature;       // tarn's own check of the signature, when the session makes one
  std::string method;
  std::string path;
  std::string query;                         // without "?"
  std::optional<HeaderLines> requestHeaders; // nullopt: the relay sent none
  Bytes requestBody;
  std::int64_t status = 0;
  HeaderLines responseHeaders;
  Bytes responseBody;
  std::int64_t latencyMs = 0;
  std::string error;      // the forwarder's error text, when the target was not reached
  bool truncated = false; // the answer's body was cut at a size limit
  std::string replayOf;
  /// Names the header options changed on the way to the target (never their values).
  std::vector<std::string> edited;
};

/// Where an exchange came from, for the fields the forward itself does not carry.
struct Origin {
  std::string sessionId;
  std::string mode;
  std::string target;
  std::string name; // the session's name in a project file
};

Exchange fromForward(const IncomingRequest& req, const ForwardResult& res, const Origin& origin,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The request again, as a transport would deliver it: header lines of one name joined with
/// ", " (the forwarder's vocabulary).
IncomingRequest toRequest(const Exchange& ex);
/// The recorded answer as the forwarder reports one.
ForwardResult toResult(const Exchange& ex);
HeaderMap joinHeaders(const HeaderLines& lines);
HeaderLines splitHeaders(const std::optional<HeaderMap>& map);

/// The value of the first line named `name` (any case), or "".
std::string headerValue(const HeaderLines& lines, std::string_view name);

// ---- the recording's lines

/// One exchange as one compact JSON object with a line end. Bodies are "body" text when they
/// are valid UTF-8, otherwise "bodyBase64".
std::string encodeLine(const Exchange& ex);
/// One line (without its line end) back into an exchange.
Result<Exchange> decodeLine(std::string_view line);

// ---- reading a recording or a HAR

/// Bounds on what a file from outside may make the reader hold.
struct ReadLimits {
  std::uint64_t fileBytes = 1ull << 30; // 1 GiB
  std::size_t lineBytes = 64u << 20;    // a 16 MiB body in base64 with its answer fits
  std::size_t exchanges = 100000;
};

struct Loaded {
  std::string format; // "recording" or "har"
  std::vector<Exchange> exchanges;
  /// Lines that were skipped, e.g. the last one cut off by a crash: "line 7: ...".
  std::vector<std::string> warnings;
};

/// A recording (JSON lines) or a HAR document (one JSON object with "log"), told apart by
/// their content.
Result<Loaded> parse(std::string_view text, const ReadLimits& limits = {});
/// parse() of the regular file at `path`, read within `limits.fileBytes`.
Result<Loaded> readFile(const std::string& path, const ReadLimits& limits = {});

// ---- HAR

/// The document's opening up to the first entry, and its end.
std::string harHead(const std::string& creatorVersion);
std::string_view harTail();
/// One entry: HAR 1.2 fields where they exist, "_"-prefixed ones for what HAR lacks (the id,
/// the exact answer bytes of a compressed response, the error, the session's fields).
/// `baseUrl` is the target the entry's URL is built on (the exchange's own when empty).
std::string harEntry(const Exchange& ex, std::string_view baseUrl = {});
std::string harDocument(const std::vector<Exchange>& exchanges, const std::string& creatorVersion);

/// The decoded form of a body sent with Content-Encoding `coding` (gzip, x-gzip or deflate,
/// any case), at most `limit` bytes; nullopt when the coding is another one or the bytes do
/// not decode.
std::optional<std::string> decodeContent(std::string_view coding, std::string_view body,
                                         std::size_t limit = 64u << 20);

// ---- comparing a new answer with the recorded one

/// Headers that differ from one answer to the next by nature, left out of every comparison.
inline constexpr std::string_view kVolatileHeaders[] = {
    "date",
    "age",
    "expires",
    "last-modified",
    "etag",
    "x-request-id",
    "x-correlation-id",
    "traceparent",
    "tracestate",
    "x-response-time",
    "x-runtime",
    "server-timing",
};

struct CompareOptions {
  std::vector<std::string> ignoreHeaders; // names, any case, beside kVolatileHeaders
  /// Paths into a JSON body ("id", "data.created_at", "items[*].id", "$.meta.*") whose values
  /// are not compared. When any is given, bodies that are both JSON compare as JSON values.
  std::vector<std::string> jsonIgnore;
};

/// A JSON path as --json-ignore takes it; the error says what is wrong with it.
Status checkJsonPath(std::string_view path);

struct Difference {
  std::string field;    // "status", "header x-name", "body", "body $.a.b"
  std::string recorded; // the values shown, "(absent)" for one that is missing
  std::string replayed;
};

/// What differs between the recorded answer and the new one: the status, the headers but the
/// ignored ones, the body (decoded when either side is gzip or deflate). Empty when the same.
std::vector<Difference> compare(const Exchange& recorded, const ForwardResult& replayed,
                                const CompareOptions& options);

// ---- writing a recording

struct RecorderLimits {
  std::size_t maxQueued = 4096;            // exchanges waiting for the disk
  std::size_t maxQueuedBytes = 256u << 20; // their body bytes
};

/// Appends exchanges to a file, one line each, written whole by one write per line on a
/// thread of its own, so a crash loses at most the line being written. add() never waits for
/// the disk: past the limits an exchange is not recorded and the count says so.
class Recorder {
public:
  /// Opens (creating with mode 0600, appending) the file at `path`. A file that exists is
  /// kept, its mode narrowed to 0600.
  static Result<std::unique_ptr<Recorder>> open(const std::string& path,
                                                RecorderLimits limits = {});
  ~Recorder(); // close(2 s) unless closed
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// Queues the exchange; its bodies are shared, not copied. Safe from any thread.
  void add(Exchange ex);
  /// Writes what is queued within `bound`, then stops the thread. False when something was
  /// left unwritten or a write failed.
  bool close(std::chrono::milliseconds bound);

  struct Stats {
    std::size_t written = 0;
    std::size_t dropped = 0; // not recorded: the queue was full, or a write failed
    std::string lastError;   // the last write's failure, "" when none
  };
  Stats stats() const;

private:
  using Queue = DrainQueue<Exchange>;
  Recorder(int fd, RecorderLimits limits);
  void write(std::vector<Queue::Entry>& batch);

  const int fd_;
  mutable Mutex mu_;
  Stats stats_ TARN_GUARDED_BY(mu_); // written, and what no queue counts: failed writes,
                                     // exchanges added after the close
  Queue queue_;                      // last: its thread writes with the members above
};

} // namespace tarn::record
