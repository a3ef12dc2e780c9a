/*
 * Opens a Talk stream through the client and exchanges protobuf messages over it, with the
 * expectations built into each step so that a test reads as a script. A test builds a Msg with op
 * or one of its variants, passes it to send, then takes the answer with recvMsg or the end of the
 * call with recvError. Both readers put a deadline on their wait, so an answer that never comes
 * fails the test instead of hanging it.
 */
#pragma once
// Calls of the test-only Chat service through our gRPC client, for the client's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "echo.pb.h"
#include "grpc/client.h"

namespace tarn::testing::chat {

namespace tg = tarn::grpc;
using tarntest::Msg;
using namespace std::chrono_literals;

inline constexpr std::string_view kTalk = "/tarntest.Chat/Talk";

inline tg::ChannelOptions plain() {
  return {tg::Credentials::insecure(), "proto"};
}

inline Msg op(std::string name, std::string data = {}) {
  Msg m;
  m.set_op(std::move(name));
  m.set_data(std::move(data));
  return m;
}
inline Msg sendOp(int size) {
  Msg m = op("send");
  m.set_size(size);
  return m;
}
inline Msg statusOp(int code, std::string text) {
  Msg m = op("status");
  m.set_code(code);
  m.set_text(std::move(text));
  return m;
}

// Members are destroyed in reverse order, so the stream goes before the channel that opened it. A
// failed open leaves stream null, hence the check on c.stream before it is dereferenced.
struct Call {
  std::unique_ptr<tg::Channel> channel;
  std::unique_ptr<tg::Stream> stream;
};

inline Call open(const std::string& target, tg::ChannelOptions options = plain(),
                 std::string_view path = kTalk,
                 const tarn::Context& ctx = tarn::Context::background()) {
  auto ch = tg::Channel::create(target, std::move(options));
  EXPECT_TRUE(ch.ok()) << (ch.ok() ? "" : ch.error().text);
  if (!ch.ok())
    return {};
  auto st = (*ch)->openStream(ctx, path);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
  if (!st.ok())
    return {std::move(*ch), nullptr};
  return {std::move(*ch), std::move(*st)};
}

inline void send(tg::Stream& s, const Msg& m) {
  auto st = s.send(m.SerializeAsString());
  // ASSERT_TRUE returns from this helper alone; the calling test records the failure and carries
  // on.
  ASSERT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
}

/// The next message, parsed; fails the test on a receive error.
inline Msg recvMsg(tg::Stream& s) {
  auto r = s.recv(tarn::Context::withTimeout(tarn::Context::background(), 10s));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  Msg m;
  if (r.ok()) {
    EXPECT_TRUE(m.ParseFromString(*r));
  }
  return m;
}

/// The receive error text; fails the test when a message arrives instead.
inline std::string recvError(tg::Stream& s, std::chrono::milliseconds limit = 10s) {
  auto r = s.recv(tarn::Context::withTimeout(tarn::Context::background(), limit));
  EXPECT_FALSE(r.ok()) << "unexpected message of " << (r.ok() ? r->size() : 0) << " bytes";
  return r.ok() ? std::string() : r.error().text;
}

} // namespace tarn::testing::chat
