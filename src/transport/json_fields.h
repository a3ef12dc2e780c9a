#pragma once
// Reads the fields of the relay's JSON objects, for the WebSocket and the long-poll messages.
// Each message family words its errors and treats a null header value in its own way; the
// rules say how. Internal to the transport module.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/base.h"
#include "exchange/exchange.h"
#include "transport/transport.h"

namespace tarn::transport::detail {

/// Parses `text` as one JSON value; the error is the JSON reader's own text.
Result<boost::json::value> parseJson(std::string_view text);

/// What a field was read as when it held something else.
enum class FieldWant {
  String,
  Bool,
  Object,      // the header map itself
  HeaderValue, // one value inside the header map
  Array,
};
inline constexpr std::size_t kFieldWants = 5; // the number of FieldWant values

/// How one message family reads its fields.
struct FieldRules {
  /// What this family's errors call each FieldWant, in the enum's order.
  std::array<const char*, kFieldWants> wantNames;
  /// The error text of field `key` holding `got` where `wanted` (from wantNames) was expected.
  std::string (*typeError)(std::string_view key, const char* wanted, const boost::json::value& got);
  /// A null inside the header map reads as an empty value (else it fails the message).
  bool nullHeaderValues;
};

/// "string", "bool", "object", "array" or "number": the JSON kind of `v` as errors name it.
const char* jsonKindName(const boost::json::value& v);

/// Reads the fields of one object in turn. An absent key or a null leaves the target as it
/// was; the first field of the wrong type fails the read, and every later read does nothing.
class FieldReader {
public:
  /// A null `obj` reads as an object without keys.
  FieldReader(const boost::json::object* obj, FieldRules rules) : obj_(obj), rules_(rules) {}

  FieldReader& string(std::string_view key, std::string& out);
  /// A base64 string decoded leniently, straight from the parsed value: a faulty group ends
  /// the bytes and is not reported (the request still goes through).
  FieldReader& base64(std::string_view key, Bytes& out);
  FieldReader& boolean(std::string_view key, bool& out);
  /// An object of string values; an empty object gives an empty map, not none.
  FieldReader& headers(std::string_view key, std::optional<HeaderMap>& out);
  /// The registration record under its JSON keys, in SessionInfo's order; the `transport`
  /// key only when `withTransport` (the WebSocket reply's is not read).
  FieldReader& session(SessionInfo& s, bool withTransport);
  /// The array under `key`; null when absent, null, or after a failure.
  const boost::json::array* array(std::string_view key);

  Status status() const { return err_ ? Status(Error{*err_}) : Status::success(); }

private:
  /// The value under `key` when it has `kind`; null when absent, null, of another kind (which
  /// fails the read) or after a failure.
  const boost::json::value* find(std::string_view key, FieldWant want, boost::json::kind kind);
  void fail(std::string_view key, FieldWant want, const boost::json::value& got);

  const boost::json::object* obj_;
  FieldRules rules_;
  std::optional<std::string> err_;
};

} // namespace tarn::transport::detail
