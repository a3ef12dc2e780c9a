// Our gRPC client over TLS against a grpc++ server in this process.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "certs.h"
#include "chat_calls.h"
#include "chat_server.h"
#include "grpc/client.h"
#include "io/io.h"

namespace {

namespace tg = tarn::grpc;
using namespace tarn::testing::chat;
using tarn::Context;
using tarn::testing::ChatServer;
using namespace std::chrono_literals;

TEST(GrpcClientTls, CertificateAndHostAreVerified) {
  auto forIp = tarn::testing::makeTestPki({"IP:127.0.0.1"});
  auto forOtherHost = tarn::testing::makeTestPki({"DNS:relay.test"});
  struct Row {
    const char* name;
    const tarn::testing::TestPki* pki;
    enum { System, Given, TestHook } roots;
    bool ok;
  };
  const Row rows[] = {
      {"trusted root given", &forIp, Row::Given, true},
      {"trusted root through the test hook", &forIp, Row::TestHook, true},
      {"system roots only", &forIp, Row::System, false},
      {"certificate for another host", &forOtherHost, Row::Given, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({row.pki->keyPem, row.pki->certPem});
    ChatServer server(::grpc::SslServerCredentials(so));
    tg::ChannelOptions options{tg::Credentials::TLS(), "proto"};
    if (row.roots == Row::Given)
      options.credentials.rootCertificatesPem = row.pki->caPem;
    if (row.roots == Row::TestHook)
      tg::setTestRootCertificates(row.pki->caPem);
    auto ch = tg::Channel::create(server.address(), options);
    tg::setTestRootCertificates("");
    ASSERT_TRUE(ch.ok()) << ch.error().text;
    auto st = (*ch)->openStream(Context::withTimeout(Context::background(), 10s), kTalk);
    if (!row.ok) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().text.starts_with("rpc error: code = Unavailable desc = connection "
                                              "error: tls: certificate verify failed: "))
          << st.error().text;
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text;
    send(**st, op("echo", "secret"));
    EXPECT_EQ(recvMsg(**st).data(), "secret");
  }
}

// A TLS read takes one record: answers that are all in the socket by the time the executor
// looks must all be read, though no more bytes follow them.
TEST(GrpcClientTls, RecordsArrivingTogetherAreAllRead) {
  auto pki = tarn::testing::makeTestPki({"IP:127.0.0.1"});
  ::grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back({pki.keyPem, pki.certPem});
  ChatServer server(::grpc::SslServerCredentials(so));
  auto exec = std::make_shared<tarn::io::Executor>("tarn-test-io");
  tg::ChannelOptions options{tg::Credentials::TLS(), "proto"};
  options.credentials.rootCertificatesPem = pki.caPem;
  options.executor = exec;
  auto c = open(server.address(), options);
  ASSERT_TRUE(c.stream);
  send(*c.stream, op("echo", "first"));
  EXPECT_EQ(recvMsg(*c.stream).data(), "first");
  // The requests leave, then the executor is held while every answer arrives.
  auto text = [](int i) { return std::to_string(i) + std::string(4000, 'm'); };
  for (int i = 0; i < 8; ++i)
    send(*c.stream, op("echo", text(i)));
  exec->post([] { std::this_thread::sleep_for(300ms); });
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(recvMsg(*c.stream).data() == text(i)) << i;
  // Kept small: under ThreadSanitizer the test server can take a minute over a large TLS echo.
  const std::string big(256 << 10, 'b');
  send(*c.stream, op("echo", big));
  EXPECT_TRUE(recvMsg(*c.stream).data() == big);
}

} // namespace
