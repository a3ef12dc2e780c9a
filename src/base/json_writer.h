#pragma once
// JSON output with the program's fixed rules: keys in the order written (records) or
// sorted by bytes (maps), <, > and & as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// every byte that is not valid UTF-8 as \ufffd. Parsing is Boost.JSON's job.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::json {

/// Appends `s` as a quoted JSON string with the escapes above. Control characters become
/// \n \r \t \b \f or \u00XX; each byte that does not belong to a valid UTF-8 sequence
/// (overlong forms, surrogates and code points above U+10FFFF included) becomes one \ufffd.
void appendQuoted(std::string& out, std::string_view s);
/// Call it qualified (json::quoted): with a std::string argument, argument-dependent lookup
/// also finds std::quoted, which may win overload resolution.
std::string quoted(std::string_view s);

/// `s` with each byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD
/// (the same per-byte rule as appendQuoted).
std::string repairUtf8(std::string_view s);

/// Streaming writer. Compact by default; with indent > 0 each member goes on its own line
/// indented by `indent` spaces per level, with ": " after keys (empty objects and arrays
/// stay "{}" and "[]"); no line end after the last brace. Commas and separators are placed
/// automatically. The caller keeps begin/end balanced and puts a key before each member.
class Writer {
public:
  explicit Writer(int indent = 0) : indent_(indent < 0 ? 0 : indent) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view v);
  Writer& integer(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  /// `bytes` as a JSON string of their base64 encoding, written in one pass (base64 needs no
  /// escapes).
  Writer& base64String(std::string_view bytes);
  /// Splices a value already encoded as JSON.
  Writer& raw(std::string_view encoded);
  /// An object with keys in byte order (std::map orders std::string bytewise).
  Writer& stringMap(const std::map<std::string, std::string>& m);

  /// Reserves room for `n` more bytes of output (large bodies).
  void reserve(std::size_t n) { out_.reserve(out_.size() + n); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  void beforeValue();
  void newline();
  void close(char bracket);

  std::string out_;
  int indent_;
  // One entry per open container: number of members written so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
};

} // namespace tarn::json
