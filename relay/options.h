#pragma once
// Command line of tarn-relay.

#include <functional>
#include <string>
#include <vector>

#include "base/base.h"
#include "relay/relay.h"

namespace tarn::relay {

/// The --help text.
extern const char* const kRelayUsage;

struct RelayArgs {
  RelayConfig config;
  bool help = false;
  bool quiet = false;
};

/// Parses the arguments after the program name. `getenv` supplies TARN_RELAY_KEYS and
/// TARN_RELAY_RESERVED when the flags do not. Keys are never logged or echoed.
Result<RelayArgs> parseRelayArgs(const std::vector<std::string>& args,
                                 const std::function<std::string(const char*)>& getenv);

} // namespace tarn::relay
