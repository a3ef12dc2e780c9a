#pragma once
// The inspector's fixed answers, in one place.

#include <string_view>

namespace tarn::inspector::detail {

inline constexpr std::string_view kTextHTML = "text/html; charset=utf-8";
inline constexpr std::string_view kJSON = "application/json";
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kClearedBody = "{\"cleared\":true}";
inline constexpr std::string_view kForbiddenHost =
    "Forbidden: the inspector answers only to localhost.\n";
inline constexpr std::string_view kForbiddenOrigin = "Forbidden: cross-origin request.\n";

} // namespace tarn::inspector::detail
