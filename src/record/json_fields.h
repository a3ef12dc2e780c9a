#pragma once
// Reading fields of a parsed JSON object without trusting its shape: a missing field is its
// default, a field of another type an error that names it. Internal to the module.

#include <boost/json.hpp>

#include "record/record.h"

namespace tarn::record::detail {

/// The string at `key`, "" when missing or null; an error when it is another type.
Result<std::string> stringField(const boost::json::object& o, std::string_view key);
/// The integer at `key`, 0 when missing; an error for another type or a fraction.
Result<std::int64_t> intField(const boost::json::object& o, std::string_view key);
/// The object at `key`, null when missing; an error when it is another type.
Result<const boost::json::object*> objectField(const boost::json::object& o, std::string_view key);
/// Whether `text` is valid UTF-8, so a JSON string carries it exactly.
bool isUtf8(std::string_view text);
/// A body from its text and encoding ("" or "base64"); a faulty base64 text is an error.
Result<Bytes> bodyFrom(std::string text, std::string_view encoding, std::string_view what);

} // namespace tarn::record::detail
