// Decoding of server frames. Every message runs the same loop: read a tag, take the fields the
// message defines (with their own wire type), skip everything else, stop at the first fault.

#include "wire/primitives.h"
#include "wire/wire.h"

namespace tarn::wire {
namespace detail {

namespace {

// Texts of the decoding faults; all but the truncation carry the "proto: " prefix.
constexpr std::string_view kUnexpectedEof = "unexpected EOF";
constexpr std::string_view kInvalidFieldNumber = "proto: invalid field number";
constexpr std::string_view kVarintOverflow = "proto: variable length integer overflow";
constexpr std::string_view kReservedWireType = "proto: cannot parse reserved wire type";
constexpr std::string_view kMismatchedEndGroup = "proto: mismatching end group marker";
constexpr std::string_view kParseError = "proto: parse error";

Status toStatus(Fault f) {
  switch (f) {
  case Fault::None:
  case Fault::NotDefined:
    return Status::success();
  case Fault::Truncated:
    return tarn::Error{std::string(kUnexpectedEof)};
  case Fault::FieldNumber:
    return tarn::Error{std::string(kInvalidFieldNumber)};
  case Fault::Overflow:
    return tarn::Error{std::string(kVarintOverflow)};
  case Fault::Reserved:
    return tarn::Error{std::string(kReservedWireType)};
  case Fault::EndGroup:
    return tarn::Error{std::string(kMismatchedEndGroup)};
  case Fault::Recursion:
    return tarn::Error{std::string(kParseError)};
  }
  return tarn::Error{std::string(kParseError)};
}

/// Runs the field loop over `data`. `onField(reader, field, type)` reads a field the message
/// defines and returns its fault, or returns NotDefined to have the field skipped.
template <class OnField> Fault decodeFields(std::string_view data, OnField&& onField) {
  // Empty input never enters the loop, so a zero-length message decodes successfully with its
  // default values.
  Reader r(data);
  while (!r.done()) {
    std::uint32_t field = 0;
    std::uint32_t type = 0;
    if (Fault f = r.tag(field, type); f != Fault::None)
      return f;
    // The reader stands just past the tag here. A callback that returns NotDefined must not have
    // read anything, because skipField expects to start at the first byte of the value.
    Fault f = onField(r, field, type);
    // Skipping can fail as well: an end-group tag with no open group gives EndGroup, and a value
    // cut short gives Truncated.
    if (f == Fault::NotDefined)
      f = r.skipField(field, type);
    if (f != Fault::None)
      return f;
  }
  return Fault::None;
}

/// Copies a length-delimited value out of the input; the last occurrence wins.
Fault readString(Reader& r, std::string& out) {
  // The view points into the input, hence the copy below. On a fault `out` keeps its old text,
  // while a present but empty value overwrites it with an empty one.
  std::string_view v;
  if (Fault f = r.bytes(v); f != Fault::None)
    return f;
  out.assign(v.data(), v.size());
  return Fault::None;
}

// A map entry is a small message with the name in field 1 and the value in field 2. Both strings
// are cleared first because they belong to the caller and an absent field writes nothing.
Fault decodeMapEntry(std::string_view data, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  return decodeFields(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
    if (type != kBytes)
      return Fault::NotDefined;
    switch (field) {
    case 1:
      return readString(r, name);
    case 2:
      return readString(r, value);
    default:
      return Fault::NotDefined;
    }
  });
}

Fault readHeader(Reader& r, HeaderMap& headers) {
  std::string_view entry;
  if (Fault f = r.bytes(entry); f != Fault::None)
    return f;
  // The entry is decoded into locals, so a fault inside it leaves the headers as they were. An
  // entry without field 1 is stored under the empty name.
  std::string name;
  std::string value;
  if (Fault f = decodeMapEntry(entry, name, value); f != Fault::None)
    return f;
  headers.insert_or_assign(std::move(name), std::move(value));
  return Fault::None;
}

Fault decodeRegistered(std::string_view data, RegisteredFrame& m) {
  return decodeFields(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
    // Field 5 is the only varint of this message, so it is handled before the check that sends
    // every other wire type to the skipper. Field 5 arriving as kBytes is skipped too and IsStatic
    // keeps its value.
    if (field == 5) {
      if (type != kVarint)
        return Fault::NotDefined;
      std::uint64_t v = 0;
      Fault f = r.varint(v);
      // The flag changes only after a complete varint; 0 clears it and a value such as 2 sets it.
      if (f == Fault::None)
        m.IsStatic = v != 0;
      return f;
    }
    if (type != kBytes)
      return Fault::NotDefined;
    switch (field) {
    case 1:
      return readString(r, m.SessionId);
    case 2:
      return readString(r, m.Subdomain);
    case 3:
      return readString(r, m.PublicUrl);
    case 4:
      return readString(r, m.PathUrl);
    case 6:
      return readString(r, m.Transport);
    case 7:
      return readString(r, m.Mode);
    case 8:
      return readString(r, m.SourceId);
    default:
      return Fault::NotDefined;
    }
  });
}

Fault decodeHttpRequest(std::string_view data, HttpRequestFrame& m) {
  return decodeFields(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
    // Every field of this message is length-delimited, so one test covers them all. A known number
    // with another wire type is skipped and is no error.
    if (type != kBytes)
      return Fault::NotDefined;
    switch (field) {
    case 1:
      return readString(r, m.RequestId);
    case 2:
      return readString(r, m.Method);
    case 3:
      return readString(r, m.Path);
    case 4:
      return readString(r, m.QueryString);
    case 5:
      // Each occurrence of field 5 holds one header, so the map grows over several passes of the
      // loop.
      return readHeader(r, m.Headers);
    case 6:
      return readString(r, m.RawBody);
    case 7:
      return readString(r, m.SourceId);
    case 8:
      return readString(r, m.SignatureStatus);
    default:
      return Fault::NotDefined;
    }
  });
}

Fault decodePong(std::string_view data, PongFrame& m) {
  return decodeFields(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
    if (field != 1 || type != kVarint)
      return Fault::NotDefined;
    std::uint64_t v = 0;
    Fault f = r.varint(v);
    // The cast keeps the 64-bit pattern, so a ten-byte varint with all bits set becomes -1.
    if (f == Fault::None)
      m.TimestampMs = static_cast<std::int64_t>(v);
    return f;
  });
}

Fault decodeErrorFrame(std::string_view data, ErrorFrame& m) {
  return decodeFields(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
    if (type != kBytes)
      return Fault::NotDefined;
    switch (field) {
    case 1:
      return readString(r, m.Code);
    case 2:
      return readString(r, m.Message);
    default:
      return Fault::NotDefined;
    }
  });
}

/// Decodes a member afresh; it replaces the earlier one only once it decoded whole.
template <class M, class Decode>
Fault readMember(Reader& r, std::optional<M>& slot, Decode decode) {
  // The nested message gets its own Reader over exactly these bytes, so a bad length inside it
  // cannot read into the next member.
  std::string_view content;
  if (Fault f = r.bytes(content); f != Fault::None)
    return f;
  // Starting from a default M means occurrences are not merged. If a first Registered sets
  // Subdomain and a second sets only Mode, the result has an empty Subdomain.
  M m;
  if (Fault f = decode(content, m); f != Fault::None)
    return f;
  slot = std::move(m);
  return Fault::None;
}

Fault decodeServerFrame(std::string_view data, ServerFrame& frame) {
  return decodeFields(data, [&](Reader& r, std::uint32_t field, std::uint32_t type) {
    // Members are nested messages and thus length-delimited. Unknown numbers such as 9 are
    // skipped, so a relay may send further members without breaking the decode.
    if (type != kBytes)
      return Fault::NotDefined;
    switch (field) {
    case 1:
      return readMember(r, frame.Registered, decodeRegistered);
    case 2:
      return readMember(r, frame.HttpRequest, decodeHttpRequest);
    case 3:
      return readMember(r, frame.Pong, decodePong);
    case 4:
      return readMember(r, frame.Error, decodeErrorFrame);
    default:
      return Fault::NotDefined;
    }
  });
}

template <class M, class Decode> Result<M> decodeOne(std::string_view data, Decode decode) {
  M m;
  // A partly filled message is dropped on a fault. Calling error() is valid because f is then
  // neither None nor NotDefined, and toStatus turns every other fault into an error.
  if (Fault f = decode(data, m); f != Fault::None)
    return toStatus(f).error();
  return m;
}

} // namespace

Result<RegisteredFrame> unmarshalRegistered(std::string_view data) {
  return decodeOne<RegisteredFrame>(data, decodeRegistered);
}

Result<HttpRequestFrame> unmarshalHttpRequest(std::string_view data) {
  return decodeOne<HttpRequestFrame>(data, decodeHttpRequest);
}

Result<ErrorFrame> unmarshalError(std::string_view data) {
  return decodeOne<ErrorFrame>(data, decodeErrorFrame);
}

// On a fault, whatever was read before it stays in `name` and `value`.
Status unmarshalMapEntry(std::string_view data, std::string& name, std::string& value) {
  return toStatus(decodeMapEntry(data, name, value));
}

} // namespace detail

Status UnmarshalServerFrame(std::string_view data, ServerFrame& frame) {
  // decodeServerFrame only fills slots whose member occurs, so without this reset a reused frame
  // would keep members of the previous message.
  frame = ServerFrame{};
  return detail::toStatus(detail::decodeServerFrame(data, frame));
}

std::span<const std::string_view> decodeErrorTexts() {
  static constexpr std::string_view kAll[] = {
      detail::kUnexpectedEof,    detail::kInvalidFieldNumber, detail::kVarintOverflow,
      detail::kReservedWireType, detail::kMismatchedEndGroup, detail::kParseError,
  };
  return kAll;
}

} // namespace tarn::wire
