// Encoding of client frames. Sizes are computed first so the whole frame is written into one
// buffer reserved once: a 1 MiB body is copied exactly once. The bytes are the same as those of
// encoding every nested message into a buffer of its own.

#include <cassert>

#include "wire/primitives.h"
#include "wire/wire.h"

namespace tarn::wire {
namespace detail {

namespace {

// Must leave out exactly what appendBytes leaves out. If the two disagree, the length written
// ahead of the content is wrong and the receiver misreads the rest of the frame.
std::size_t stringFieldSize(std::uint32_t field, std::string_view s) {
  return s.empty() ? 0 : delimitedSize(field, s.size());
}

// Counterpart of appendVarint, zero included. Field 2 with value 200 takes one tag byte and two
// value bytes, 3 in total.
std::size_t varintFieldSize(std::uint32_t field, std::uint64_t v) {
  return v == 0 ? 0 : varintSize(tagOf(field, kVarint)) + varintSize(v);
}

std::size_t entrySize(const std::string& name, const std::string& value) {
  return stringFieldSize(1, name) + stringFieldSize(2, value);
}

std::size_t mapFieldSize(std::uint32_t field, const HeaderMap& m) {
  std::size_t n = 0;
  // Name "a" with value "b" gives 3 + 3 content bytes, plus one tag and one length byte: 8.
  for (const auto& [name, value] : m)
    n += delimitedSize(field, entrySize(name, value));
  return n;
}

/// int32 fields carry the sign-extended 64-bit value, as the protocol-buffer int32 type does.
std::uint64_t widen(std::int32_t v) {
  // The value -1 becomes 64 one bits and takes ten bytes; going through uint32 instead would give
  // five bytes and a different number.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// Each contentSize overload pairs with the appendContent overload of the same type. A field added
// to one must be added to the other with the same number.
std::size_t contentSize(const RegisterRequest& m) {
  return stringFieldSize(1, m.ApiKey) + stringFieldSize(2, m.Mode) +
         stringFieldSize(3, m.Subdomain) + stringFieldSize(4, m.SourceId) +
         stringFieldSize(5, m.LocalTarget);
}

std::size_t contentSize(const HttpResponseFrame& m) {
  return stringFieldSize(1, m.RequestId) + varintFieldSize(2, widen(m.StatusCode)) +
         mapFieldSize(3, m.Headers) + stringFieldSize(4, m.RawBody) +
         varintFieldSize(5, widen(m.LatencyMs)) + stringFieldSize(6, m.Error);
}

std::size_t contentSize(const PingFrame& m) {
  return varintFieldSize(1, static_cast<std::uint64_t>(m.TimestampMs));
}

void appendContent(std::string& buf, const RegisterRequest& m) {
  appendString(buf, 1, m.ApiKey);
  appendString(buf, 2, m.Mode);
  appendString(buf, 3, m.Subdomain);
  appendString(buf, 4, m.SourceId);
  appendString(buf, 5, m.LocalTarget);
}

void appendContent(std::string& buf, const HttpResponseFrame& m) {
  appendString(buf, 1, m.RequestId);
  appendVarint(buf, 2, widen(m.StatusCode));
  appendStringMap(buf, 3, m.Headers);
  appendBytes(buf, 4, m.RawBody);
  appendVarint(buf, 5, widen(m.LatencyMs));
  appendString(buf, 6, m.Error);
}

void appendContent(std::string& buf, const PingFrame& m) {
  appendVarint(buf, 1, static_cast<std::uint64_t>(m.TimestampMs));
}

/// A present member is written even when empty: its tag and a zero length.
template <class M> void appendMember(std::string& buf, std::uint32_t field, const M& m) {
  // The length precedes the content on the wire, so it must be known before the content is
  // written.
  const std::size_t len = contentSize(m);
  putVarint(buf, tagOf(field, kBytes));
  putVarint(buf, len);
  // Read only by the assert, which disappears when NDEBUG is defined.
  [[maybe_unused]] const std::size_t start = buf.size();
  appendContent(buf, m);
  assert(buf.size() - start == len);
}

} // namespace

std::string& appendBytes(std::string& buf, std::uint32_t field, std::string_view b) {
  if (b.empty())
    return buf;
  putVarint(buf, tagOf(field, kBytes));
  putVarint(buf, b.size());
  buf.append(b.data(), b.size());
  return buf;
}

std::string& appendString(std::string& buf, std::uint32_t field, std::string_view s) {
  return appendBytes(buf, field, s);
}

std::string& appendVarint(std::string& buf, std::uint32_t field, std::uint64_t v) {
  if (v == 0)
    return buf;
  putVarint(buf, tagOf(field, kVarint));
  putVarint(buf, v);
  return buf;
}

std::string& appendStringMap(std::string& buf, std::uint32_t field, const HeaderMap& m) {
  // The map iterates in name order, so equal header maps always give equal bytes.
  for (const auto& [name, value] : m) {
    // Tag and length are written directly because appendBytes would drop an entry whose name and
    // value are both empty, while mapFieldSize counts it.
    putVarint(buf, tagOf(field, kBytes));
    putVarint(buf, entrySize(name, value));
    appendString(buf, 1, name);
    appendString(buf, 2, value);
  }
  return buf;
}

} // namespace detail

std::size_t clientFrameSizeWithBody(const HttpResponseFrame& frame, std::size_t bodySize) {
  using namespace detail;
  // The current body's share is taken out and that of the assumed size put in. The subtraction
  // cannot wrap, as contentSize already includes that share. A bodySize of 200 adds 1 + 2 + 200 =
  // 203 bytes.
  const std::size_t content = contentSize(frame) - stringFieldSize(4, frame.RawBody) +
                              (bodySize ? delimitedSize(4, bodySize) : 0);
  // The outer length is a varint that itself grows with the content, so it is computed from the
  // new total.
  return delimitedSize(2, content);
}

std::string MarshalClientFrame(const ClientFrame& frame, std::size_t reserveFront) {
  using namespace detail;
  std::size_t total = 0;
  // This pass must count the same members as the writing pass below. A present Ping with timestamp
  // 0 has no content but still adds 2 bytes, its tag and a zero length.
  if (frame.Register)
    total += delimitedSize(1, contentSize(*frame.Register));
  if (frame.HttpResponse)
    total += delimitedSize(2, contentSize(*frame.HttpResponse));
  if (frame.Ping)
    total += delimitedSize(3, contentSize(*frame.Ping));

  std::string buf;
  // Reserving before the resize lets the zeroed front and all members share one allocation.
  buf.reserve(reserveFront + total);
  buf.resize(reserveFront);
  if (frame.Register)
    appendMember(buf, 1, *frame.Register);
  if (frame.HttpResponse)
    appendMember(buf, 2, *frame.HttpResponse);
  if (frame.Ping)
    appendMember(buf, 3, *frame.Ping);
  assert(buf.size() == reserveFront + total);
  return buf;
}

} // namespace tarn::wire
