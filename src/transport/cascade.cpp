// The fallback cascade: tries the transports one after another until one registers.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"
#include "transport/detail.h"

namespace tarn::transport {
namespace {

constexpr const char* kAllFailed = "all tunnel transports failed:\n  - ";
constexpr const char* kFailSeparator = "\n  - ";

detail::Connectors realConnectors() {
  // Plug a transport in by replacing its entry with its connect operation.
  return detail::Connectors{
      .grpc = connectGRPC,
      .ws = connectWS,
      .poll = connectPoll,
  };
}

Mutex tableMu;
// Built on the first call. The reference may be used only while tableMu is held, so callers copy
// or swap the table under the lock.
detail::Connectors& table() TARN_REQUIRES(tableMu) {
  static detail::Connectors t = realConnectors();
  return t;
}

} // namespace

// Looks for the needles anywhere in the lower-cased text, so they must be lower case themselves:
// "Unauthorized: bad key" matches "unauthorized".
bool isAuthOrOwnershipErr(std::string_view text) {
  const std::string l = asciiLower(text);
  for (const char* needle : {"invalid or revoked api key", "reserved by another workspace",
                             "not found", "unauthorized"}) {
    if (l.find(needle) != std::string::npos)
      return true;
  }
  return false;
}

bool isRelayRefusal(const Error& err) {
  return !err.relaySaid.empty() && isAuthOrOwnershipErr(err.relaySaid);
}

namespace detail {

// Returns a copy, so the cascade can spend seconds connecting without holding tableMu, and a swap
// meanwhile does not affect it.
Connectors currentConnectors() {
  MutexLock lock(tableMu);
  return table();
}

ScopedConnectors::ScopedConnectors(Connectors fakes) {
  MutexLock lock(tableMu);
  // Each scope keeps the table it displaced, so nested scopes must end in reverse order to bring
  // the first one back.
  saved_ = std::exchange(table(), std::move(fakes));
}

ScopedConnectors::~ScopedConnectors() {
  MutexLock lock(tableMu);
  table() = std::move(saved_);
}

} // namespace detail

Result<TransportPtr> ConnectWithFallback(const Context& ctx, const Options& opts) {
  const bool all = opts.Preference.empty() || opts.Preference == "auto";
  const std::vector<std::string> candidates = all ? std::vector<std::string>{"grpc", "ws", "poll"}
                                                  : std::vector<std::string>{opts.Preference};
  const detail::Connectors connectors = detail::currentConnectors();

  std::vector<std::string> failures;
  for (const std::string& name : candidates) {
    const ConnectFn* fn = name == "grpc"   ? &connectors.grpc
                          : name == "ws"   ? &connectors.ws
                          : name == "poll" ? &connectors.poll
                                           : nullptr;
    Result<TransportPtr> res = !fn ? Result<TransportPtr>(Error{"unknown transport " + quote(name)})
                               : !*fn
                                   ? Result<TransportPtr>(Error{name + " transport not available"})
                                   : (*fn)(ctx, opts);
    if (res.ok())
      return res;
    const std::string& text = res.error().text;
    // The relay's words may hold line feeds: escaped here, so that the only line breaks in
    // what the cascade returns are those of its own list.
    failures.push_back(name + ": " + escapeControls(text));
    if (isRelayRefusal(res.error()))
      return Error{escapeControls(text), res.error().relaySaid};
    // Every failure, the last candidate's too: the notice's text is fixed for those who read
    // it. A reconnecting session prints its own one line per attempt instead.
    if (all && opts.OnLog)
      opts.OnLog("Transport [" + name + "] unavailable (" + text + ") \u2014 falling back...");
  }

  std::string joined = kAllFailed;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0)
      joined += kFailSeparator;
    joined += failures[i];
  }
  return Error{joined};
}

} // namespace tarn::transport
