#pragma once
// The credential probe: one authenticated request that tells a valid key from an invalid one.

#include <chrono>
#include <string>

#include "base/base.h"

namespace tarn::cli {

/// GET <serverURL>/api/v1/tunnels/sessions?limit=1 with the key as a bearer token.
Status verifyAPIKey(const std::string& serverURL, const std::string& apiKey,
                    std::chrono::milliseconds timeout = std::chrono::seconds(8));

} // namespace tarn::cli
