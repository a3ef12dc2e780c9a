#pragma once
// The flags that shape how requests reach the local target, shared by tunnel and listen.

#include <chrono>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "forwarder/forwarder.h"

namespace tarn::cli {

struct TargetFlags {
  bool& insecure;
  std::string& caFile;
  std::string& hostHeader;
  std::vector<std::string>& addHeaders;
  std::vector<std::string>& removeHeaders;
  std::string& forwardTimeout;
};

/// The longest --forward-timeout (a day): past that, 0 says "no limit" more plainly.
inline constexpr std::chrono::milliseconds kMaxForwardTimeout{24 * 3600 * 1000};

/// Defines the flags, each value checked as it is parsed (a bad one is a flag error).
TargetFlags defineTargetFlags(FlagSet& fs);

/// The forwarding options the parsed flags ask for. A CA file that cannot be used ends the
/// process with status 1 before anything connects.
forwarder::ForwardOptions targetOptions(const TargetFlags& flags);

} // namespace tarn::cli
