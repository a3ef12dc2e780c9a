// The stand-in relay's WebSocket endpoint with a bare client: answers are parsed off the
// connection's thread, and must still count before the connection's end does.

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "base/base.h"
#include "relay/relay.h"
#include "relay/ws_endpoint.h"

namespace tarn::relay {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

const std::string kKey = "tk_ws_endpoint";

class WsEndpointTest : public ::testing::Test {
protected:
  void SetUp() override {
    RelayConfig cfg;
    cfg.hub.apiKeys = {kKey};
    cfg.relayTimeout = 10s;
    relay_ = std::make_unique<RelayServer>(cfg);
    ws_ = std::make_unique<WsEndpoint>(relay_->hub());
    relay_->setUpgradeHandler(ws_->upgradeHandler());
    ASSERT_TRUE(relay_->start().ok());
  }
  void TearDown() override {
    ws_.reset();
    relay_.reset();
  }

  /// A registered client and the relay's session for it.
  std::pair<std::unique_ptr<websocket::stream<net::ip::tcp::socket>>, SessionPtr> connect() {
    auto ws = std::make_unique<websocket::stream<net::ip::tcp::socket>>(io_);
    net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), relay_->apiPort());
    ws->next_layer().connect(at);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set("Authorization", "Bearer " + kKey); }));
    ws->handshake("127.0.0.1", kWsEndpointPath);
    ws->text(true);
    ws->write(net::buffer(
        std::string(R"({"type":"register","mode":"tunnel","subdomain":"wsend","apiKey":")") + kKey +
        "\"}"));
    boost::beast::flat_buffer buf;
    ws->read(buf);
    auto reply = boost::json::parse(boost::beast::buffers_to_string(buf.data())).as_object();
    const std::string id(reply.at("sessionId").as_string());
    return {std::move(ws), relay_->hub().find(id)};
  }

  net::io_context io_;
  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<WsEndpoint> ws_;
};

// A client that answers and drops the connection at once: the answer, read before the end,
// must complete its request rather than be overtaken by the session's end (1 MiB, so that
// decoding it takes longer than noticing the drop).
TEST_F(WsEndpointTest, AnswersReadBeforeTheConnectionEndsStillComplete) {
  const std::string body(1u << 20, 'a');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto [ws, session] = connect();
    ASSERT_TRUE(session);
    auto answer = std::make_shared<std::promise<std::optional<RelayedResponse>>>();
    RelayedRequest req;
    req.method = "POST";
    req.path = "/hook";
    relay_->hub().submit(session, req, [answer](std::optional<RelayedResponse> r) {
      answer->set_value(std::move(r));
    });
    boost::beast::flat_buffer buf;
    ws->read(buf);
    auto msg = boost::json::parse(boost::beast::buffers_to_string(buf.data())).as_object();
    json::Writer w;
    w.beginObject()
        .key("type")
        .string("http_response")
        .key("requestId")
        .string(std::string(msg.at("requestId").as_string()))
        .key("statusCode")
        .integer(200)
        .key("rawBodyBase64")
        .base64String(body)
        .endObject();
    ws->write(net::buffer(w.take()));
    boost::system::error_code ignored;
    ws->next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    ws->next_layer().close(ignored);

    auto done = answer->get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    std::optional<RelayedResponse> r = done.get();
    ASSERT_TRUE(r) << "the session's end overtook the answer";
    EXPECT_EQ(r->statusCode, 200);
    EXPECT_TRUE(r->rawBody == body);
  }
}

} // namespace
} // namespace tarn::relay
