#pragma once
// Double-quoted text with escapes, as flag listings and error messages show values.

#include <string>
#include <string_view>

namespace tarn {

/// Printable characters (letters, marks, numbers, punctuation, symbols, ASCII space) stay;
/// \a \b \f \n \r \t \v \\ \" are escaped; other ASCII controls and invalid UTF-8 bytes as
/// \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

/// Text from outside (a relay's error, a relayed path, a server's answer) made safe for a
/// terminal: C0 controls but tab, DEL and raw bytes 0x80-0x9F as \xNN, C1 characters as
/// \u00NN, so no escape sequence reaches the terminal and no line can be forged. Everything
/// else stays as it came, backslashes included, so escaping twice changes nothing more.
/// LineFeeds::Keep leaves line feeds for a text whose lines are ours and whose outside parts
/// were escaped where they were joined (the transport cascade's list of failures).
enum class LineFeeds { Escape, Keep };
std::string escapeControls(std::string_view s, LineFeeds lineFeeds = LineFeeds::Escape);

} // namespace tarn
