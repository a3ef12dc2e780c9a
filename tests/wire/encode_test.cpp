// Exact bytes of encoded client frames.

#include <gtest/gtest.h>

#include <climits>

#include "hex.h"
#include "wire/wire.h"

namespace tarn::wire {
namespace {

using testing::hex;
using testing::toHex;

// Checks encoded client frames byte for byte against hand-written hex. The ping and response
// helpers wrap one member in a ClientFrame, and the main table runs each frame through
// MarshalClientFrame and compares an excerpt, the size and the full content. Of the other two
// tests, one calls the detail append functions directly on a buffer that already holds text, and
// the other checks room reserved in front of a frame and sizes predicted for a different body
// length.
ClientFrame ping(std::int64_t ts) {
  return ClientFrame{.Ping = PingFrame{ts}};
}
ClientFrame response(HttpResponseFrame r) {
  return ClientFrame{.HttpResponse = std::move(r)};
}

struct EncodeCase {
  const char* name;
  ClientFrame frame;
  std::string want;
};

TEST(MarshalClientFrame, Table) {
  const std::string body300(300, 'x');
  const std::string big(1 << 20, '\xff');
  // In the response example the outer length 0x15 is 21: 4 bytes of id, 3 of status, 8 of header
  // entry, 4 of body and 2 of latency. A negative int32 is widened to 64 bits before encoding, so
  // -1 takes ten bytes. The 300-byte body has length ac 02; with its tag and two length bytes the
  // member is 303 long, hence af 02.
  const EncodeCase cases[] = {
      {"no member yields no bytes", ClientFrame{}, ""},
      {"ping 0 keeps the member, drops the field", ping(0), hex("1a 00")},
      {"ping 1", ping(1), hex("1a 02 08 01")},
      {"ping negative int64 bit for bit", ping(-1), hex("1a 0b 08 ff ff ff ff ff ff ff ff ff 01")},
      {"ping max int64", ping(INT64_MAX), hex("1a 0a 08 ff ff ff ff ff ff ff ff 7f")},
      {"response example",
       response({.RequestId = "r1",
                 .StatusCode = 200,
                 .Headers = {{"a", "b"}},
                 .RawBody = "ok",
                 .LatencyMs = 5}),
       hex("12 15 0a 02 72 31 10 c8 01 1a 06 0a 01 61 12 01 62 22 02 6f 6b 28 05")},
      {"empty response", response({}), hex("12 00")},
      {"negative status is a 10-byte varint", response({.StatusCode = -1}),
       hex("12 0b 10 ff ff ff ff ff ff ff ff ff 01")},
      {"negative latency is a 10-byte varint", response({.LatencyMs = -2}),
       hex("12 0b 28 fe ff ff ff ff ff ff ff ff 01")},
      {"int32 min", response({.StatusCode = INT32_MIN}),
       hex("12 0b 10 80 80 80 80 f8 ff ff ff ff 01")},
      {"int32 max", response({.StatusCode = INT32_MAX}), hex("12 06 10 ff ff ff ff 07")},
      {"header with empty value holds only its name", response({.Headers = {{"X-Empty", ""}}}),
       hex("12 0b 1a 09 0a 07") + "X-Empty"},
      {"header with empty name holds only its value", response({.Headers = {{"", "v"}}}),
       hex("12 05 1a 03 12 01 76")},
      {"header with empty name and value is tag and zero length", response({.Headers = {{"", ""}}}),
       hex("12 02 1a 00")},
      {"error text", response({.StatusCode = 502, .Error = "dial: refused"}),
       hex("12 12 10 f6 03 32 0d") + "dial: refused"},
      {"binary body with NULs", response({.RawBody = std::string("\0\x01\0", 3)}),
       hex("12 05 22 03 00 01 00")},
      {"two-byte lengths", response({.RawBody = body300}), hex("12 af 02 22 ac 02") + body300},
      {"1 MiB body", response({.RawBody = big}), hex("12 84 80 40 22 80 80 40") + big},
      {"register in field order",
       ClientFrame{.Register = RegisterRequest{.ApiKey = "k",
                                               .Mode = "listen",
                                               .Subdomain = "s",
                                               .SourceId = "src",
                                               .LocalTarget = "http://l"}},
       hex("0a 1d 0a 01 6b 12 06") + "listen" + hex("1a 01 73 22 03") + "src" + hex("2a 08") +
           "http://l"},
      {"register with only a mode", ClientFrame{.Register = RegisterRequest{.Mode = "tunnel"}},
       hex("0a 08 12 06") + "tunnel"},
      {"empty register", ClientFrame{.Register = RegisterRequest{}}, hex("0a 00")},
      {"every member, in field order",
       ClientFrame{.Register = RegisterRequest{},
                   .HttpResponse = HttpResponseFrame{},
                   .Ping = PingFrame{1}},
       hex("0a 00 12 00 1a 02 08 01")},
  };
  for (const auto& c : cases) {
    // Only the first 400 hex characters, about 133 bytes, are compared here so that a mismatch in
    // the 1 MiB case prints a readable excerpt. The two checks below cover the rest.
    EXPECT_EQ(toHex(MarshalClientFrame(c.frame)).substr(0, 400), toHex(c.want).substr(0, 400))
        << c.name;
    EXPECT_EQ(MarshalClientFrame(c.frame).size(), c.want.size()) << c.name;
    // EXPECT_TRUE keeps gtest from printing both strings in full.
    EXPECT_TRUE(MarshalClientFrame(c.frame) == c.want) << c.name;
  }
}

TEST(AppendBlocks, ZeroValuesWriteNothingAndBuffersGrow) {
  std::string buf = "prefix";
  detail::appendString(buf, 1, "");
  detail::appendBytes(buf, 2, "");
  detail::appendVarint(buf, 3, 0);
  detail::appendStringMap(buf, 4, {});
  EXPECT_EQ(buf, "prefix");

  detail::appendVarint(buf, 16, 1); // field 16 needs a two-byte tag
  detail::appendString(buf, 1, "a");
  // Offset 6 skips the word prefix. The first tag is 16 << 3 | 0 = 128, written 80 01, followed by
  // the value 01.
  EXPECT_EQ(toHex(buf.substr(6)), "80 01 01 0a 01 61");
}

// The frame written behind reserved room is the same frame; the size of a frame with another
// body length is exact across the lengths where the body's length prefix grows.
TEST(MarshalClientFrame, ReservedFrontAndSizeWithAnotherBody) {
  HttpResponseFrame r{.RequestId = "req-1", .StatusCode = 200, .Headers = {{"a", "b"}}};
  r.RawBody = std::string(300, 'x');
  ClientFrame f{.HttpResponse = r};
  const std::string plain = MarshalClientFrame(f);
  const std::string framed = MarshalClientFrame(f, 5);
  EXPECT_EQ(framed.substr(0, 5), std::string(5, '\0'));
  EXPECT_TRUE(framed.substr(5) == plain);
  // One, two and three length bytes reach up to 127, 16383 and 2^21 - 1, so the list includes the
  // first size past each step; 0 drops the body field altogether. r itself keeps its 300-byte
  // body, which the computed size must ignore.
  for (std::size_t n : {0u, 1u, 127u, 128u, 16383u, 16384u, 1u << 21, (1u << 21) + 7}) {
    HttpResponseFrame other = r;
    other.RawBody = std::string(n, 'y');
    EXPECT_EQ(clientFrameSizeWithBody(r, n), MarshalClientFrame({.HttpResponse = other}).size())
        << n;
  }
}

} // namespace
} // namespace tarn::wire
