#pragma once
// Double-quoted text with escapes, as flag listings and error messages show values.

#include <string>
#include <string_view>

namespace tarn {

/// Printable characters (letters, marks, numbers, punctuation, symbols, ASCII space) stay;
/// \a \b \f \n \r \t \v \\ \" are escaped; other ASCII controls and invalid UTF-8 bytes as
/// \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

} // namespace tarn
