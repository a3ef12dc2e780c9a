#pragma once
// Protocol-buffer wire primitives shared by the encoder and the decoder (module-internal).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::wire::detail {

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

inline constexpr std::uint32_t tagOf(std::uint32_t field, WireType type) {
  return (field << 3) | type;
}

inline std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void putVarint(std::string& buf, std::uint64_t v) {
  char tmp[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<char>(v);
  buf.append(tmp, n);
}

/// Size of a length-delimited field holding `len` bytes.
inline std::size_t delimitedSize(std::uint32_t field, std::size_t len) {
  return varintSize(tagOf(field, kBytes)) + varintSize(len) + len;
}

/// Why decoding stopped; turned into the error text once, at the outermost decoder.
enum class Fault {
  None,
  Truncated,
  FieldNumber,
  Overflow,
  Reserved,
  EndGroup,
  Recursion,
  NotDefined, // internal to the decoders: the field is not one of the message's own
};

/// Deepest group nesting skipped below the outermost group.
inline constexpr std::size_t kMaxGroupDepth = 10000;

/// A cursor over the bytes of one message. Every read checks the remaining length.
class Reader {
public:
  explicit Reader(std::string_view data)
      : p_(reinterpret_cast<const std::uint8_t*>(data.data())), end_(p_ + data.size()) {}

  bool done() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  /// 1 to 10 bytes; a 10th byte above 1 would not fit in 64 bits.
  Fault varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (p_ == end_)
        return Fault::Truncated;
      const std::uint64_t b = *p_++;
      if (i == 9) {
        if (b > 1)
          return Fault::Overflow;
        out = v | (b << 63);
        return Fault::None;
      }
      v |= (b & 0x7f) << (7 * i);
      if (b < 0x80) {
        out = v;
        return Fault::None;
      }
    }
    return Fault::Overflow; // not reached
  }

  /// A tag split into field number and wire type; field numbers 1..2^31-1 are valid.
  Fault tag(std::uint32_t& field, std::uint32_t& type) {
    std::uint64_t v = 0;
    if (Fault f = varint(v); f != Fault::None)
      return f;
    const std::uint64_t num = v >> 3;
    if (num == 0 || num > 0x7fffffffu)
      return Fault::FieldNumber;
    field = static_cast<std::uint32_t>(num);
    type = static_cast<std::uint32_t>(v & 7);
    return Fault::None;
  }

  /// A length and a view of that many following bytes.
  Fault bytes(std::string_view& out) {
    std::uint64_t len = 0;
    if (Fault f = varint(len); f != Fault::None)
      return f;
    if (len > remaining())
      return Fault::Truncated;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return Fault::None;
  }

  Fault skip(std::size_t n) {
    if (n > remaining())
      return Fault::Truncated;
    p_ += n;
    return Fault::None;
  }

  /// Skips the value of a field the message does not define (or one with another wire type).
  Fault skipField(std::uint32_t field, std::uint32_t type);

private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

} // namespace tarn::wire::detail
