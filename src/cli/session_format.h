#pragma once
// The texts a session prints and the inspector events it records; pure functions so
// they can be checked without a relay.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/exchange.h"
#include "transport/transport.h"

namespace tarn::cli {

/// The banner printed once the relay has registered the session.
std::string bannerText(const transport::SessionInfo& info, const std::string& localTarget,
                       std::int64_t inspectorPort, bool certificateUnchecked = false);

/// "  HH:MM:SS  METHOD PATH -> status (Nms, N raw bytes)\n" in local time, followed before
/// the line end by " [sent: ...]" when the header options changed what the target got.
std::string
requestLogLine(const IncomingRequest& req, const ForwardResult& result,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// "Host: h; added: a, b; rewritten: c; removed: d", the parts that apply.
std::string describeSent(const SentHeaders& sent);

/// Pads to `width` Unicode code points; longer texts are kept whole.
std::string padRight(std::string_view s, std::size_t width);

} // namespace tarn::cli
