#include "cli/reconnect.h"

#include <algorithm>
#include <cmath>

#include "base/base.h"

namespace tarn::cli {

using std::chrono::milliseconds;

std::string undeliveredLogLine(const std::string& line) {
  const std::size_t arrow = line.rfind("-> ");
  const std::size_t paren = arrow == std::string::npos ? arrow : line.find(" (", arrow);
  if (paren == std::string::npos)
    return line;
  return line.substr(0, arrow + 3) + std::string(kUndelivered) + line.substr(paren);
}

namespace {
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
  w.key("text").string("reconnecting in " + std::to_string(secs) + " s, attempt " +
                       std::to_string(attempt));
  w.endObject();
  return w.take();
}

std::string stoppedState() {
  json::Writer w;
  w.beginObject().key("state").string("stopped").key("text").string("stopped").endObject();
  return w.take();
}

std::string reconnectingLine(milliseconds delay, int attempt) {
  const long long secs = wholeSeconds(delay);
  return "[tarn] Reconnecting in " + std::to_string(secs) + "s (attempt " +
         std::to_string(attempt) + ")\u2026\n";
}

std::string changedURLLines(const transport::SessionInfo& before,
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
