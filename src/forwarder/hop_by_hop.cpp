#include <array>
#include <string_view>

#include "base/base.h"
#include "forwarder/forwarder.h"

namespace tarn::forwarder {
namespace {

// Headers that describe one connection rather than the message; neither the relay's nor the
// target's may leak to the other side. Host and Content-Length are rebuilt by the client.
constexpr std::array<std::string_view, 10> kHopByHopHeaders = {
    "connection", "keep-alive",    "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",       "transfer-encoding",  "upgrade",
    "host",       "content-length"};

} // namespace

bool isHopByHop(std::string_view name) {
  if (name.size() > 19) // longer than the longest name in the set
    return false;
  for (std::string_view h : kHopByHopHeaders)
    if (equalsIgnoreCase(h, name)) // per header of every request: no lower-cased copy
      return true;
  return false;
}

} // namespace tarn::forwarder
