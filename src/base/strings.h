#pragma once
// Small text helpers shared by the commands and the configuration.

#include <chrono>
#include <string>
#include <string_view>

namespace tarn {

/// Removes leading and trailing Unicode white space (UTF-8).
std::string_view trimSpace(std::string_view s);
/// Removes leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trimOws(std::string_view s);
/// Removes every trailing "/".
std::string_view trimTrailingSlashes(std::string_view s);
/// ASCII lower case.
std::string asciiLower(std::string_view s);
/// Equal when ASCII letters are compared without their case; other bytes compare exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
/// An HTTP token (a method or a header field name): one or more of the letters, digits and
/// !#$%&'*+-.^_`|~.
bool isHttpToken(std::string_view s);
/// A header field value that can go on the wire as it is: no control byte but HTAB, so no
/// CR or LF that would start a header or a request of its own.
bool isHttpFieldValue(std::string_view s);
/// Characters (Unicode code points) in UTF-8 text; each byte that is not part of a valid
/// sequence counts as one, as a terminal shows it.
std::size_t codePointCount(std::string_view s);
/// The value of one hexadecimal digit in either case, or -1.
int hexValue(char c);
/// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s);
/// "45s" for whole seconds, else "450ms".
std::string durationText(std::chrono::milliseconds d);

/// "2024-05-01T09:30:12.5Z": RFC 3339 in UTC, the fraction to nine digits without trailing
/// zeros, none when zero.
std::string rfc3339Utc(std::chrono::system_clock::time_point t);

} // namespace tarn
