#include "cli/reconnect.h"

#include <algorithm>
#include <cmath>

#include "base/base.h"
#include "cli/short_reason.h"

namespace tarn::cli {

using std::chrono::milliseconds;

// Replaces what stands between the arrow and the next " (": "-> 200 (15ms, 2 raw bytes)" becomes
// "-> answer not delivered: session lost (15ms, 2 raw bytes)". A line lacking either mark comes
// back unchanged.
std::string undeliveredLogLine(const std::string& line) {
  const std::size_t arrow = line.rfind("-> ");
  const std::size_t paren = arrow == std::string::npos ? arrow : line.find(" (", arrow);
  if (paren == std::string::npos)
    return line;
  return line.substr(0, arrow + 3) + std::string(kUndelivered) + line.substr(paren);
}

namespace {
// Rounds to the nearest second but never to 0: 400 ms gives 1, 2500 ms gives 3. The terminal line
// and the inspector state both use it, so they show the same number.
long long wholeSeconds(milliseconds d) {
  return std::max<long long>(1, std::llround(static_cast<double>(d.count()) / 1000.0));
}
} // namespace

std::string connectedState(const transport::SessionInfo& info) {
  json::Writer w;
  w.beginObject().key("state").string("connected").key("transport").string(info.Transport);
  w.key("publicUrl").string(info.PublicURL);
  w.key("text").string("connected over " + info.Transport).endObject();
  return w.take();
}

std::string reconnectingState(milliseconds delay, int attempt) {
  json::Writer w;
  const long long secs = wholeSeconds(delay);
  w.beginObject().key("state").string("reconnecting").key("inSeconds").integer(secs);
  w.key("attempt").integer(attempt);
  std::string shown = delayText(delay);
  shown.insert(shown.size() - 1, " "); // "0.5 s"
  w.key("text").string("reconnecting in " + shown + ", attempt " + std::to_string(attempt));
  w.endObject();
  return w.take();
}

std::string stoppedState() {
  json::Writer w;
  w.beginObject().key("state").string("stopped").key("text").string("stopped").endObject();
  return w.take();
}

std::string delayText(milliseconds delay) {
  const long long tenths = std::max<long long>(1, (delay.count() + 50) / 100);
  if (tenths >= 100)
    return std::to_string((tenths + 5) / 10) + "s";
  std::string s = std::to_string(tenths / 10);
  if (tenths % 10 != 0)
    s += "." + std::to_string(tenths % 10);
  return s + "s";
}

std::string reconnectingLine(milliseconds delay, int attempt) {
  return "[tarn] Reconnecting in " + delayText(delay) + " (attempt " + std::to_string(attempt) +
         ")\u2026\n";
}

std::string retryLine(const std::string& failure, milliseconds delay, int attempt) {
  return "[tarn] Attempt " + std::to_string(attempt - 1) + " failed (" + relayShortReason(failure) +
         "); reconnecting in " + delayText(delay) + " (attempt " + std::to_string(attempt) +
         ")\u2026\n";
}

std::string rawReasonLines(const std::string& failure) {
  std::string_view rest = failure;
  const std::size_t heading = rest.find('\n');
  if (heading == std::string_view::npos) // not the cascade's list: one error on its own
    return "[tarn]   - " + escapeControls(rest) + "\n";
  rest.remove_prefix(heading + 1);
  std::string out;
  for (;;) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    while (line.starts_with(' '))
      line.remove_prefix(1);
    out += "[tarn]   " + escapeControls(line) + "\n";
    if (end == std::string_view::npos)
      return out;
    rest.remove_prefix(end + 1);
  }
}

std::string changedUrlLines(const transport::SessionInfo& before,
                            const transport::SessionInfo& now) {
  std::string out;
  if (now.Mode != "listen") {
    if (now.PublicURL != before.PublicURL)
      out += "  Public URL   : " + now.PublicURL + "\n";
    if (now.PathURL != before.PathURL)
      out += "  Path URL     : " + now.PathURL + "\n";
  }
  return out;
}

} // namespace tarn::cli
