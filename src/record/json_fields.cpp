/*
 * Gives the HAR and recording readers typed access to parsed JSON, with every problem returned as
 * an error that names the field or body. The field readers treat missing and null alike, as a
 * default, so a caller that must have a value checks for the default itself. Body text then goes
 * through bodyFrom, while isUtf8 serves the writers.
 */
#include "record/json_fields.h"

namespace tarn::record::detail {

namespace {
Error wrongType(std::string_view key, std::string_view want) {
  return Error{"\"" + std::string(key) + "\" is not " + std::string(want)};
}
} // namespace

Result<std::string> stringField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null())
    return std::string();
  if (!v->is_string())
    return wrongType(key, "a string");
  return std::string(v->get_string());
}

Result<std::int64_t> intField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null())
    return std::int64_t{0};
  if (v->is_int64())
    return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) {
    // HAR writers put times as fractions of a millisecond; whole ones only are kept.
    const double d = v->get_double();
    // The fraction is dropped towards zero: 12.7 gives 12. The bounds lie well inside int64, so
    // the cast is defined; anything beyond them ends in the error below.
    if (d >= -9.0e15 && d <= 9.0e15)
      return static_cast<std::int64_t>(d);
  }
  return wrongType(key, "a number");
}

Result<const boost::json::object*> objectField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null())
    return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object())
    return wrongType(key, "an object");
  // Points into `o`, so it is valid only as long as the parsed document lives unchanged.
  return &v->get_object();
}

bool isUtf8(std::string_view text) {
  // Text that the repair leaves unchanged was valid already.
  return json::repairUtf8(text) == text;
}

Result<Bytes> bodyFrom(std::string text, std::string_view encoding, std::string_view what) {
  if (encoding.empty())
    return Bytes(std::move(text));
  if (encoding != "base64")
    return Error{std::string(what) + ": unknown encoding \"" + std::string(encoding) + "\""};
  auto d = base64::decodeLenient(text);
  if (!d.ok)
    return Error{std::string(what) + ": " + d.error};
  return Bytes(std::move(d.bytes));
}

} // namespace tarn::record::detail
