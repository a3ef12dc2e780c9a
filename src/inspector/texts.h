/*
 * Holds media types, bare body texts and, at the end, three complete HTTP/1.1 responses with
 * status line and headers; all are views of string literals, so they stay valid for the whole run
 * and an asynchronous write may point at them.
 */
#pragma once
// The inspector's fixed answers, in one place.

#include <string_view>

namespace tarn::inspector::detail {

inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kClearedBody = "{\"cleared\":true}";
inline constexpr std::string_view kForbiddenHost =
    "Forbidden: the inspector answers only to localhost.\n";
inline constexpr std::string_view kForbiddenOrigin = "Forbidden: cross-origin request.\n";

inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kNoSuchEvent = "Not found: no kept request has this id.\n";
inline constexpr std::string_view kReplayNeedsJson =
    "Unsupported media type: a replay takes an application/json body or none.\n";
inline constexpr std::string_view kReplayUnavailable =
    "Replay unavailable: no local target, or too many replays waiting.\n";

// Content-Length is written by hand and must change with the body: here 21 characters, without a
// newline.
inline constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 21\r\n\r\n413 Payload Too Large";
// The 60 counts the body's closing newline as one byte; the body starts after the blank line and
// runs across two literals.
inline constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 60\r\n\r\nService unavailable: too many connections to "
    "the inspector.\n";
// The body is the status code and reason again, 35 characters with no newline.
inline constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large";

} // namespace tarn::inspector::detail
