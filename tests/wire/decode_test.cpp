// Decoding of server frames: valid inputs, hostile inputs and truncation at every level.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "hex.h"
#include "wire/wire.h"

namespace tarn::wire {
namespace {

using testing::field;
using testing::hex;
using testing::varint;

// Feeds hand-built byte strings to UnmarshalServerFrame and compares the resulting frame, or the
// error text, with an exact expectation. Inputs are composed from the inside out: hex, varint and
// field produce raw bytes, and registered and request wrap such content as top-level members 1 and
// 2. One table covers accepted inputs and one rejected inputs, and a further test cuts well-formed
// frames at successive offsets, where only a cut between two fields may still decode. Other tests
// pin the published error texts, what a reused frame holds after a call, and how the detail
// decoders treat bare content.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

/// `levels` nested groups of field 1 below an outermost one, properly closed.
std::string nestedGroups(int levels) {
  // 0x0b is field 1 with wire type 3 (start group, 1 << 3 | 3) and 0x0c the matching end (1 << 3 |
  // 4). The + 1 adds the outermost group, so nestedGroups(3) yields four start bytes and four end
  // bytes.
  return repeat("\x0b", levels + 1) + repeat("\x0c", levels + 1);
}

std::string registered(std::string_view content) {
  return field(1, content);
}
std::string request(std::string_view content) {
  return field(2, content);
}

struct DecodeCase {
  const char* name;
  std::string input;
  ServerFrame want;
};

TEST(UnmarshalServerFrame, ValidInputs) {
  // Positional, so the order follows the field numbers 1 to 8 used in the table. The values all
  // differ, which makes two swapped fields show up as a mismatch.
  const RegisteredFrame full{"sid", "sub",  "https://p", "https://q/p",
                             true,  "grpc", "tunnel",    "src"};
  std::string all256;
  for (int i = 0; i < 256; ++i)
    all256.push_back(static_cast<char>(i));

  // A field starts with number << 3 | wire type: 28 is field 5 as a varint, and 2a is the same
  // field length-delimited, which does not fit IsStatic and is therefore skipped. In the
  // non-minimal case 81 80 80 00 contributes 1, 0, 0 and 0 in groups of seven bits, giving 1. The
  // deepest group case uses 10000 levels, one fewer than the other table expects to fail.
  const DecodeCase cases[] = {
      {"zero bytes: no member", "", {}},
      {"pong", hex("1a 02 08 01"), {.Pong = PongFrame{1}}},
      {"empty pong", hex("1a 00"), {.Pong = PongFrame{}}},
      {"negative pong from a 10-byte varint",
       hex("1a 0b 08 ff ff ff ff ff ff ff ff ff 01"),
       {.Pong = PongFrame{-1}}},
      {"non-minimal varint", hex("1a 05 08 81 80 80 00"), {.Pong = PongFrame{1}}},
      {"registered, every field",
       registered(field(1, "sid") + field(2, "sub") + field(3, "https://p") +
                  field(4, "https://q/p") + hex("28 01") + field(6, "grpc") + field(7, "tunnel") +
                  field(8, "src")),
       {.Registered = full}},
      {"fields in any order, last one wins",
       registered(field(8, "x") + field(1, "old") + field(1, "new") + hex("28 01 28 00")),
       {.Registered = RegisteredFrame{.SessionId = "new", .SourceId = "x"}}},
      {"IsStatic from varint 2",
       registered(hex("28 02")),
       {.Registered = RegisteredFrame{.IsStatic = true}}},
      {"IsStatic arriving length-delimited is skipped",
       registered(hex("2a 01 01")),
       {.Registered = RegisteredFrame{}}},
      {"string field arriving as a varint is skipped",
       registered(hex("08 05") + field(2, "s")),
       {.Registered = RegisteredFrame{.Subdomain = "s"}}},
      {"unknown field 9 of wire types 0, 1, 2, 5 is skipped",
       registered(hex("48 96 01 49 01 02 03 04 05 06 07 08 4a 02 aa bb 4d 01 02 03 04") +
                  field(1, "sid")),
       {.Registered = RegisteredFrame{.SessionId = "sid"}}},
      {"unknown group 9 is skipped with its content",
       registered(hex("4b") + field(1, "inside") + hex("08 01 0b 0c 4c") + field(1, "after")),
       {.Registered = RegisteredFrame{.SessionId = "after"}}},
      {"second Registered replaces the first whole",
       registered(field(1, "first") + field(2, "only-first")) + registered(field(1, "second")),
       {.Registered = RegisteredFrame{.SessionId = "second"}}},
      {"several members at once",
       registered(field(1, "s")) + hex("1a 02 08 07") + field(4, field(1, "c") + field(2, "m")),
       {.Registered = RegisteredFrame{.SessionId = "s"},
        .Pong = PongFrame{7},
        .Error = ErrorFrame{"c", "m"}}},
      {"member with the wrong wire type is skipped", hex("08 01 1d 00 00 00 00"), {}},
      {"top-level unknown fields are skipped",
       hex("28 01") + field(5, "x") + nestedGroups(3) + hex("1a 00"),
       {.Pong = PongFrame{}}},
      {"request, every field",
       request(field(1, "r1") + field(2, "POST") + field(3, "/h") + field(4, "a=1") +
               field(5, field(1, "Content-Type") + field(2, "text/plain")) + field(6, all256) +
               field(7, "src") + field(8, "valid")),
       {.HttpRequest =
            HttpRequestFrame{"r1", "POST", "/h", "a=1", HeaderMap{{"Content-Type", "text/plain"}},
                             all256, "src", "valid"}}},
      {"request without headers has an empty map",
       request(field(2, "GET")),
       {.HttpRequest = HttpRequestFrame{.Method = "GET"}}},
      {"repeated header name keeps the later value",
       request(field(5, field(1, "a") + field(2, "1")) + field(5, field(1, "b") + field(2, "2")) +
               field(5, field(1, "a") + field(2, "3"))),
       {.HttpRequest = HttpRequestFrame{.Headers = {{"a", "3"}, {"b", "2"}}}}},
      {"entry without name or value fields yields empty strings",
       request(field(5, "") + field(5, field(2, "v")) + field(5, field(1, "n"))),
       {.HttpRequest = HttpRequestFrame{.Headers = {{"", "v"}, {"n", ""}}}}},
      {"entry: unknown fields skipped, last name wins",
       request(
           field(5, field(1, "x") + hex("18 01") + field(1, "y") + field(3, "z") + field(2, "v"))),
       {.HttpRequest = HttpRequestFrame{.Headers = {{"y", "v"}}}}},
      {"deepest allowed group nesting is skipped",
       field(4, nestedGroups(10000) + field(1, "c")),
       {.Error = ErrorFrame{.Code = "c"}}},
      {"field number 2^29 is still valid and skipped",
       varint((1ull << 29) << 3) + hex("01 1a 00"),
       {.Pong = PongFrame{}}},
      {"largest field number is skipped", varint(0x7fffffffull << 3 | 5) + hex("00 00 00 00"), {}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that no case sees members decoded by the one before.
    ServerFrame got;
    Status st = UnmarshalServerFrame(c.input, got);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

struct BadCase {
  const char* name;
  std::string input;
  const char* want;
};

constexpr const char* kEof = "unexpected EOF";
constexpr const char* kFieldNumber = "proto: invalid field number";
constexpr const char* kOverflow = "proto: variable length integer overflow";
constexpr const char* kReserved = "proto: cannot parse reserved wire type";
constexpr const char* kEndGroup = "proto: mismatching end group marker";
constexpr const char* kParse = "proto: parse error";

TEST(UnmarshalServerFrame, HostileInputs) {
  const BadCase cases[] = {
      // tags
      {"tag 0x00", hex("00"), kFieldNumber},
      {"field 0 with wire type 2", hex("02 00"), kFieldNumber},
      {"field number 2^31", varint((1ull << 31) << 3), kFieldNumber},
      {"field number 0 inside a member", registered(hex("00")), kFieldNumber},
      {"field number 0 inside a group", hex("0b 00"), kFieldNumber},
      {"tag cut short", hex("8a"), kEof},
      // varints
      {"11-byte tag", hex("ff ff ff ff ff ff ff ff ff ff 01"), kOverflow},
      {"10th byte above 1", hex("1a 0b 08 80 80 80 80 80 80 80 80 80 02"), kOverflow},
      {"10th byte with continuation", hex("08 ff ff ff ff ff ff ff ff ff 80 01"), kOverflow},
      {"overlong length", hex("0a ff ff ff ff ff ff ff ff ff 7f"), kOverflow},
      {"varint cut after 9 bytes", hex("08 ff ff ff ff ff ff ff ff ff"), kEof},
      {"varint value missing", hex("28"), kEof},
      // lengths
      {"length missing", hex("0a"), kEof},
      {"length cut short", hex("0a 80"), kEof},
      {"length past the end", hex("0a 05 0a 01"), kEof},
      {"huge length", hex("0a ff ff ff ff ff ff ff ff 7f"), kEof},
      {"length past the member's end", registered(hex("0a 05 61")) + "bcde", kEof},
      {"string cut inside a request", request(hex("32 10") + "short"), kEof},
      {"damaged header entry", request(field(2, "GET") + field(5, hex("0a 05 61"))), kEof},
      {"header entry with a bad tag", request(field(5, hex("00"))), kFieldNumber},
      {"header entry with reserved wire type", request(field(5, hex("0f"))), kReserved},
      {"pong with cut timestamp", hex("1a 01 08"), kEof},
      {"error frame cut", field(4, hex("12 03 61")), kEof},
      // fixed-size values
      {"fixed64 cut", hex("09 01 02 03 04 05 06 07"), kEof},
      {"fixed32 cut", hex("0d 01 02 03"), kEof},
      {"fixed64 cut inside a member", registered(hex("49 01 02")), kEof},
      // wire types 3-7
      {"wire type 6", hex("0e"), kReserved},
      {"wire type 7", hex("0f"), kReserved},
      {"wire type 7 inside a member", registered(field(1, "s") + hex("0f")), kReserved},
      {"wire type 6 inside a group", hex("0b 0e 0c"), kReserved},
      {"lone end group", hex("0c"), kEndGroup},
      {"lone end group inside a member", registered(hex("4c")), kEndGroup},
      {"end group of another field", hex("0b 14"), kEndGroup},
      {"inner group closed by the outer's end", hex("0b 13 0c"), kEndGroup},
      {"group never closed", hex("0b"), kEof},
      {"group cut inside a value", hex("0b 0a 05 61"), kEof},
      {"group nested one level too deep", nestedGroups(10001), kParse},
      {"deep group inside a member", registered(nestedGroups(10001)), kParse},
      {"unclosed deep groups stop at the limit", repeat("\x0b", 20000), kParse},
  };
  for (const auto& c : cases) {
    ServerFrame got;
    Status st = UnmarshalServerFrame(c.input, got);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text, c.want) << c.name;
  }
}

// Frames built field by field; `cuts` are the offsets inside the innermost content at which a
// cut falls between two fields, the only places where a shorter content is still valid.
struct Nested {
  // Each element must be one complete encoded field, groups included, because cuts() treats the
  // end of an element as a valid place to stop.
  std::vector<std::string> fields;
  std::string content() const {
    std::string s;
    for (const auto& f : fields)
      s += f;
    return s;
  }
  // Collects the running sums of the field sizes, with 0 for empty content and the full length at
  // the end. For the entry used below, field(1, "X-Name") takes 8 bytes and field(2, "value")
  // takes 7, which gives {0, 8, 15}.
  std::set<std::size_t> cuts() const {
    std::set<std::size_t> at{0};
    std::size_t n = 0;
    for (const auto& f : fields)
      at.insert(n += f.size());
    return at;
  }
};

// The published list is what the fuzzer and the corpus replay accept; it must be exactly the
// texts above, no more.
TEST(UnmarshalServerFrame, PublishesItsErrorTexts) {
  const std::vector<std::string_view> want = {kEof,      kFieldNumber, kOverflow,
                                              kReserved, kEndGroup,    kParse};
  const auto got = decodeErrorTexts();
  EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), want);
}

TEST(UnmarshalServerFrame, TruncationAtEveryLevel) {
  const Nested entry{{field(1, "X-Name"), field(2, "value")}};
  const Nested req{{field(1, "r1"), field(2, "POST"), field(5, entry.content()),
                    field(6, std::string(200, 'b')), hex("3a 03") + "src"}};
  const Nested reg{{field(1, "sid"), hex("28 01"), hex("4b 08 01 4c"), field(6, "grpc")}};

  // Top level: a strict prefix of a one-member frame always ends inside that member.
  for (const std::string& whole : {request(req.content()), registered(reg.content())}) {
    for (std::size_t n = 1; n < whole.size(); ++n) {
      ServerFrame got;
      Status st = UnmarshalServerFrame(whole.substr(0, n), got);
      ASSERT_FALSE(st.ok()) << n;
      EXPECT_EQ(st.error().text, kEof) << n;
    }
  }
  // Member level (outer length consistent, content cut) and map-entry level.
  struct Level {
    const char* name;
    const Nested* inner;
    std::function<std::string(const std::string&)> wrap;
  };
  const Level levels[] = {{"request", &req, [](const std::string& c) { return request(c); }},
                          {"registered", &reg, [](const std::string& c) { return registered(c); }},
                          {"header entry", &entry, [&](const std::string& c) {
                             return request(field(1, "r1") + field(5, c) + field(2, "GET"));
                           }}};
  for (const auto& level : levels) {
    const std::string content = level.inner->content();
    const auto cuts = level.inner->cuts();
    for (std::size_t n = 0; n <= content.size(); ++n) {
      ServerFrame got;
      Status st = UnmarshalServerFrame(level.wrap(content.substr(0, n)), got);
      if (cuts.count(n)) {
        EXPECT_TRUE(st.ok()) << level.name << " cut at " << n;
      } else {
        ASSERT_FALSE(st.ok()) << level.name << " cut at " << n;
        EXPECT_EQ(st.error().text, kEof) << level.name << " cut at " << n;
      }
    }
  }
}

TEST(UnmarshalServerFrame, ClearsTheFrameAndKeepsEarlierMembersOnError) {
  ServerFrame frame{.Registered = RegisteredFrame{.SessionId = "stale"},
                    .HttpRequest = HttpRequestFrame{.Method = "GET"},
                    .Error = ErrorFrame{"c", "m"}};
  ASSERT_TRUE(UnmarshalServerFrame("", frame).ok());
  EXPECT_EQ(frame, ServerFrame{});

  frame.Error = ErrorFrame{"c", "m"};
  // 1a 02 08 01 is a complete Pong of 1. The request after it declares 5 bytes but only 2 follow,
  // so decoding fails there with Pong already stored.
  Status st = UnmarshalServerFrame(hex("1a 02 08 01 12 05 12 01"), frame);
  ASSERT_FALSE(st.ok());
  // The preset Error is gone as well, so clearing also takes place when decoding fails.
  EXPECT_EQ(frame, ServerFrame{.Pong = PongFrame{1}});
}

TEST(UnmarshalServerFrame, DecodedBytesOutliveTheInput) {
  std::string buffer = request(field(1, "id") + field(6, std::string(4096, 'z')));
  ServerFrame frame;
  ASSERT_TRUE(UnmarshalServerFrame(buffer, frame).ok());
  // Overwritten before the release so that a frame still pointing into this buffer would compare
  // unequal even if the freed memory kept its contents.
  std::fill(buffer.begin(), buffer.end(), '\0');
  buffer = std::string(); // release it
  ASSERT_TRUE(frame.HttpRequest);
  EXPECT_EQ(frame.HttpRequest->RequestId, "id");
  EXPECT_EQ(frame.HttpRequest->RawBody, std::string(4096, 'z'));
}

TEST(DecodeBlocks, NestedDecodersShareTheRules) {
  // The detail decoders take a member's content without its own tag and length. 28 05 gives field
  // 5 the value 5, and a nonzero value reads as true.
  auto reg = detail::unmarshalRegistered(hex("0a 01 61 28 05"));
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(*reg, (RegisteredFrame{.SessionId = "a", .IsStatic = true}));
  auto err = detail::unmarshalError(hex("12 02 6d 6d 0a 01 63"));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(*err, (ErrorFrame{"c", "mm"}));
  auto req = detail::unmarshalHttpRequest(hex("0e"));
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().text, kReserved);
  // Both start non-empty because unmarshalMapEntry has to reset its outputs: an empty entry means
  // an empty name and value, not leftovers from an earlier entry.
  std::string name = "old", value = "old";
  ASSERT_TRUE(detail::unmarshalMapEntry("", name, value).ok());
  EXPECT_EQ(name + value, "");
}

} // namespace
} // namespace tarn::wire
