#pragma once
// Module-internal pieces of the forwarder, shared by its units.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/exchange.h"
#include "forwarder/forwarder.h"
#include "http/http.h"

namespace tarn::forwarder::detail {

/// "x-custom-header" -> "X-Custom-Header"; a name with a byte that is not allowed in a header
/// name is returned unchanged (the client then refuses it).
std::string canonicalHeaderName(std::string_view name);

/// The headers the target is sent: the relayed ones without hop-by-hop names, canonical, then
/// the options' Host choice, removals and additions. `authority` is the target URL's host and
/// port. `sent` is set only when the options changed something.
http::HeaderList outgoingHeaders(const std::optional<HeaderMap>& relayed,
                                 const ForwardOptions& options, std::string_view authority,
                                 std::shared_ptr<const SentHeaders>& sent);

/// `text` with what a URL cannot carry raw (space, " < > ` { | }, bytes from 0x80) written
/// as percent escapes in upper-case hex; existing escapes and everything else as given.
std::string escapeUrlText(std::string_view text);

} // namespace tarn::forwarder::detail
