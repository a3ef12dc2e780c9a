#pragma once
// What a session writes while it runs: the banner and one line per request as text (the
// default), or one JSON object per line for scripts, with the human texts moved to stderr.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/log_writer.h"
#include "cli/session_format.h"
#include "exchange/exchange.h"
#include "session/session.h"
#include "transport/transport.h"

namespace tarn::cli {

enum class LogFormat { Text, Json };

/// `text` with "NAME: " after each "[tarn] " that starts a line, so the status lines of the
/// sessions of `tarn up` say whose they are; unchanged when `name` is empty.
std::string namedTarnLines(const std::string& name, std::string text);

/// A request line (text or JSON, with its line end) carrying the session's name: after the
/// clock in text, padded to `width`; as the last key "session" in JSON.
std::string withSessionName(std::string line, bool json, const std::string& name,
                            std::size_t width);

/// "text" or "json"; nullopt for any other word.
std::optional<LogFormat> parseLogFormat(std::string_view word);

/// Whether request lines colour their status: text format, standard output a terminal,
/// NO_COLOR unset or empty, TERM not "dumb". `noColor` and `term` may be null.
bool colourWanted(LogFormat format, bool stdoutIsTerminal, const char* noColor, const char* term);

/// The decimal status wrapped in the colour of its class (2xx green, 3xx cyan, 4xx yellow,
/// 5xx red); other codes plain.
std::string colourStatus(std::int64_t status);

/// The JSON lines of the json format, each one object ending with a line end.
std::string sessionEventJson(const transport::SessionInfo& info, const std::string& localTarget,
                             std::int64_t inspectorPort, std::chrono::system_clock::time_point now,
                             bool certificateUnchecked = false,
                             const std::string& inspectorUrl = {});
std::string requestEventJson(const IncomingRequest& req, const ForwardResult& result,
                             std::chrono::system_clock::time_point now,
                             LogKind kind = LogKind::Relayed);
std::string disconnectedEventJson(const std::string& reason,
                                  std::chrono::system_clock::time_point now);
std::string closedEventJson(std::chrono::system_clock::time_point now);

/// Writes a session's output in one format: standard output through `out` (which never
/// makes a request wait), the human texts of the json format straight to standard error.
/// request() is called on transport tasks, possibly several at once; `out` orders them.
class SessionLog {
public:
  /// `err`, when given, carries the human texts of standard error as `out` carries standard
  /// output; without it they are written directly.
  SessionLog(LogFormat format, bool colour, LogWriter& out, LogWriter* err = nullptr)
      : format_(format), colour_(colour), out_(out), err_(err) {}

  /// `inspectorBound` as for bannerText: the port served, 0 for none, -1 for the one asked.
  /// `recording`: the file every exchange is appended to ("" for none).
  void connected(const transport::SessionInfo& info, const std::string& localTarget,
                 std::int64_t inspectorPort, bool certificateUnchecked = false,
                 int inspectorBound = -1, const std::string& recording = {},
                 const std::string& relay = {}, const std::string& inspectorUrl = {}) const;
  void request(const IncomingRequest& req, const ForwardResult& result,
               LogKind kind = LogKind::Relayed) const;
  /// A relayed exchange, its line made on the writer's thread; one whose answer went nowhere
  /// (the session reconnects) reads kUndelivered instead of its status.
  void request(const session::ExchangePtr& ex) const;
  /// A human text for standard error: queued when the log has a writer for it.
  void toErr(std::string text, LogWriter::Drop drop = LogWriter::Drop::Never) const;
  /// What comes after the loss: the process ends (`out` is finished first, within half a
  /// second), or the session reconnects and `out` goes on, or the session ends and the other
  /// sessions writing through `out` go on (`tarn up`).
  enum class AfterLoss { End, Reconnect, OthersGoOn };
  void disconnected(const std::string& reason, AfterLoss after = AfterLoss::End) const;
  void closed() const;
  /// The session's name where one process runs several (`tarn up`): on its banner and each
  /// request line, padded to `width`; "session" in the JSON objects.
  void setName(std::string name, std::size_t width) {
    name_ = std::move(name);
    nameWidth_ = width;
  }
  /// The banner's route lines, set before the session connects.
  void setRoutes(std::vector<std::string> lines) { routes_ = std::move(lines); }

private:
  LogFormat format_;
  bool colour_;
  LogWriter& out_;
  LogWriter* err_;
  std::vector<std::string> routes_;
  std::string name_;
  std::size_t nameWidth_ = 0;
};

} // namespace tarn::cli
