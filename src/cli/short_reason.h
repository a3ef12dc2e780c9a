#pragma once
// A few words for why something failed, told from the error texts of the layers below
// (libcurl, the socket and resolver errors of the dials, the relay's answers), for a line
// that must stay short. The full text is shown elsewhere.

#include <string>
#include <string_view>

namespace tarn::cli {

/// Why a connect to the relay failed: "connection refused", "timed out", "host not found",
/// ...; otherwise the first failure the cascade lists, cut to a line's worth.
std::string relayShortReason(std::string_view error);

/// Why a forward to the local target got no answer: "connection refused", "timed out after
/// 25 s", "TLS: certificate not trusted", ...; otherwise the error itself, cut short.
std::string forwardShortReason(std::string_view error);

} // namespace tarn::cli
