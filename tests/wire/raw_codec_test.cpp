// The codec accepts exactly a client frame to encode and a server frame to fill.

#include <gtest/gtest.h>

#include "hex.h"
#include "wire/wire.h"

namespace tarn::wire {
namespace {

using testing::hex;

// Checks the codec that passes frames through MessageRef arguments, which can hold different
// pointer types. Marshal accepts a pointer to a const or mutable ClientFrame and Unmarshal a
// pointer to a mutable ServerFrame; the other pointer types tried here, and typed nulls, produce
// an error that names the type received.
TEST(RawCodec, NameIsProto) {
  const RawCodec codec;
  const RawCodec& ref = codec;
  EXPECT_EQ(codec.Name(), "proto");
  EXPECT_EQ(ref.Name(), "proto");
}

TEST(RawCodec, MarshalsClientFramesOnly) {
  const RawCodec codec;
  ClientFrame frame{.Ping = PingFrame{1}};
  const ClientFrame& constFrame = frame;

  auto bytes = codec.Marshal(&frame);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, hex("1a 02 08 01"));
  auto viaConst = codec.Marshal(&constFrame);
  ASSERT_TRUE(viaConst.ok());
  EXPECT_EQ(*viaConst, *bytes);

  ServerFrame server;
  PingFrame member;
  int number = 0;
  // Typed, unlike a bare nullptr, because the expected message still names ClientFrame* before the
  // (null) suffix.
  ClientFrame* null = nullptr;
  const struct {
    MessageRef message;
    const char* want;
  } refused[] = {
      {&server, "unexpected marshal type tarn::wire::ServerFrame*"},
      {&member, "unexpected marshal type tarn::wire::PingFrame*"},
      {&number, "unexpected marshal type int*"},
      {null, "unexpected marshal type tarn::wire::ClientFrame* (null)"},
  };
  for (const auto& c : refused) {
    auto got = codec.Marshal(c.message);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().text, c.want);
  }
}

TEST(RawCodec, UnmarshalsIntoServerFramesOnly) {
  const RawCodec codec;
  // Starts with a Pong so that decoding empty input has something to clear.
  ServerFrame frame{.Pong = PongFrame{9}};
  ASSERT_TRUE(codec.Unmarshal("", &frame).ok());
  EXPECT_EQ(frame, ServerFrame{});

  ASSERT_TRUE(codec.Unmarshal(hex("1a 02 08 01"), &frame).ok());
  EXPECT_EQ(frame, ServerFrame{.Pong = PongFrame{1}});

  // Decoding errors pass through unchanged.
  Status bad = codec.Unmarshal(hex("00"), &frame);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "proto: invalid field number");

  // Anything but a mutable server frame is refused and left untouched.
  ClientFrame client{.Ping = PingFrame{5}};
  // A const target has to be refused because decoding writes into it; the expected text keeps the
  // const qualifier.
  const ServerFrame constServer{.Pong = PongFrame{3}};
  ServerFrame* null = nullptr;
  const struct {
    MessageRef message;
    const char* want;
  } refused[] = {
      {&client, "unexpected unmarshal type tarn::wire::ClientFrame*"},
      {&constServer, "unexpected unmarshal type const tarn::wire::ServerFrame*"},
      {null, "unexpected unmarshal type tarn::wire::ServerFrame* (null)"},
  };
  for (const auto& c : refused) {
    // The input is a valid Pong, so the refusal can only come from the target, and a stray write
    // would change the 3 in constServer to 1.
    Status st = codec.Unmarshal(hex("1a 02 08 01"), c.message);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().text, c.want);
  }
  EXPECT_EQ(client, (ClientFrame{.Ping = PingFrame{5}}));
  EXPECT_EQ(constServer, (ServerFrame{.Pong = PongFrame{3}}));
}

} // namespace
} // namespace tarn::wire
