// The decoded form of a compressed answer, for a HAR's "content" and for comparing answers.

#include <zlib.h>

#include "record/record.h"

namespace tarn::record {

namespace {

/// windowBits as zlib takes them: 15 + 32 detects a gzip or zlib wrapper, -15 is raw deflate.
std::optional<std::string> inflateWith(int windowBits, std::string_view in, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK)
    return std::nullopt;
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(buf, got);
    if (rc == Z_BUF_ERROR && z.avail_in == 0)
      break; // the input ended before the stream did
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return std::nullopt;
  return out;
}

} // namespace

std::optional<std::string> decodeContent(std::string_view coding, std::string_view body,
                                         std::size_t limit) {
  // zlib counts its input in 32 bits.
  if (body.size() > 0xffffffffu)
    return std::nullopt;
  const std::string c = asciiLower(trimOws(coding));
  if (c == "gzip" || c == "x-gzip")
    return inflateWith(15 + 16, body, limit);
  if (c == "deflate") {
    // The standard says zlib-wrapped; some servers send raw deflate.
    if (auto z = inflateWith(15, body, limit))
      return z;
    return inflateWith(-15, body, limit);
  }
  return std::nullopt;
}

} // namespace tarn::record
