// Where the WebSocket transport dials, and the Beast stream it dials with: TCP, TLS with the
// peer verified, and the upgrade.

#include <charconv>
#include <optional>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "transport/ws_conn.h"
#include "transport/ws_transport.h"

namespace tarn::transport::detail {

namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr std::string_view kWsPath = "/api/v1/tunnels/ws";

std::string wsUrl(std::string_view serverURL) {
  std::string u(serverURL);
  if (auto i = u.find("https://"); i != std::string::npos)
    u.replace(i, 8, "wss://");
  if (auto i = u.find("http://"); i != std::string::npos)
    u.replace(i, 7, "ws://");
  return u + std::string(kWsPath);
}

Result<DialTarget> parseDialTarget(const std::string& url, const std::string& apiKey) {
  auto u = boost::urls::parse_uri(url);
  if (!u)
    return Error{"malformed ws or wss URL \"" + url + "\": " + u.error().message()};
  DialTarget t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() != "ws") {
    return Error{"malformed ws or wss URL \"" + url + "\": scheme must be ws or wss"};
  }
  t.host = std::string(u->host_address());
  if (t.host.empty())
    return Error{"malformed ws or wss URL \"" + url + "\": no host"};
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.target = std::string(u->encoded_path());
  if (t.target.empty())
    t.target = "/";
  if (u->has_query())
    t.target += "?" + std::string(u->encoded_query());
  t.authorization = "Bearer " + apiKey;
  return t;
}

namespace {

constexpr std::size_t kWriteBufferBytes = 1024 * 1024;
/// The largest relay message read: a relayed request carries at most 16 MiB of body, which is
/// under 22 MiB in base64, plus its headers. A larger message ends the read instead of
/// growing the buffer without bound.
constexpr std::size_t kMaxMessage = 48u << 20;
constexpr std::size_t kDeclineBodyShown = 256;

template <bool kTls> class WsConnImpl final : public WsConn {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
  explicit WsConnImpl(net::io_context& ioc) : resolver_(ioc), ws_(makeStream(ioc)) {}

  void asyncDial(const DialTarget& t, Done done) override {
    t_ = t;
    done_ = std::move(done);
    // Our own deadlines bound the dial; the stream's timers stay off, and there is no
    // per-message compression (off by default), no subprotocol; messages are bounded.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(
        websocket::stream_base::decorator([auth = t_.authorization](websocket::request_type& req) {
          req.set(http::field::authorization, auth);
        }));
    ws_.read_message_max(kMaxMessage);
    // Our frames are masked through this buffer, one write and one frame per fill: at the
    // default 4 KiB a large answer takes hundreds of writes and as many frames for the relay
    // to read, at 64 KiB a 1 MiB answer still 22 (at 1 MiB: a fifth less CPU per 1 MiB
    // request, one at a time). Its pages are touched only by messages that large.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    // An address needs no lookup: the resolver's lookups run on a thread it starts and keeps
    // for the executor's lifetime.
    if (auto ep = literalEndpoint(t_)) {
      beast::get_lowest_layer(ws_).async_connect(*ep, [this](error_code ec) { connected(ec); });
      return;
    }
    resolver_.async_resolve(t_.host, t_.port, [this](error_code ec, tcp::resolver::results_type r) {
      if (ec)
        return dialed(ec, "", "");
      beast::get_lowest_layer(ws_).async_connect(
          r, [this](error_code ec2, const tcp::endpoint&) { connected(ec2); });
    });
  }

  void asyncRead(beast::flat_buffer& buf, IoDone done) override {
    ws_.async_read(buf, [d = std::move(done)](error_code ec, std::size_t) { d(ec); });
  }

  void asyncWrite(const std::string& msg, IoDone done) override {
    ws_.text(true);
    ws_.async_write(net::buffer(msg), [d = std::move(done)](error_code ec, std::size_t) { d(ec); });
  }

  void asyncPing(IoDone done) override {
    ws_.async_ping({}, [d = std::move(done)](error_code ec) { d(ec); });
  }

  void onControl(std::function<void(bool)> fn) override {
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      fn(kind == websocket::frame_type::close);
    });
  }

  void abort() override {
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  websocket::close_reason closeReason() const override { return ws_.reason(); }

private:
  static websocket::stream<Next> makeStream(net::io_context& ioc) {
    if constexpr (kTls) {
      return websocket::stream<Next>(ioc, tlsContext());
    } else {
      return websocket::stream<Next>(ioc);
    }
  }

  // The system's trusted roots, peer verification on; shared by all connections.
  static ssl::context& tlsContext() {
    static ssl::context ctx = [] {
      ssl::context c(ssl::context::tls_client);
      error_code ec;
      c.set_default_verify_paths(ec);
      c.set_verify_mode(ssl::verify_peer);
      return c;
    }();
    return ctx;
  }

  void secure() {
    if constexpr (kTls) {
      SSL* ssl = ws_.next_layer().native_handle();
      error_code ec;
      (void)net::ip::make_address(t_.host, ec); // only whether the host is an IP literal
      if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t_.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, t_.host.c_str());
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(t_.host));
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this](error_code ec2) {
        if (ec2)
          return dialed(ec2, "", "");
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    ws_.async_handshake(res_, t_.hostHeader, t_.target, [this](error_code ec) {
      std::string detail, said;
      if (ec == websocket::error::upgrade_declined) {
        detail = " (status " + std::to_string(res_.result_int()) + ")";
        // A refused key is worth its reason: it tells the cascade, and a reconnect, that
        // trying again is useless. Other refusals keep to the status (a 404 page saying "not
        // found" must not stop the fall-back to long polling).
        if (res_.result_int() == 401 && !res_.body().empty()) {
          said = res_.body().substr(0, kDeclineBodyShown);
          detail += ": " + said;
        }
      }
      dialed(ec, detail, said);
    });
  }

  static std::optional<tcp::endpoint> literalEndpoint(const DialTarget& t) {
    error_code ec;
    const auto addr = net::ip::make_address(t.host, ec);
    unsigned short port = 0;
    const char* end = t.port.data() + t.port.size();
    auto [at, err] = std::from_chars(t.port.data(), end, port);
    if (ec || err != std::errc() || at != end)
      return std::nullopt;
    return tcp::endpoint(addr, port);
  }

  void connected(error_code ec) {
    if (ec)
      return dialed(ec, "", "");
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    secure();
  }

  // The callback is not kept past its one call: what it holds goes with the dial.
  void dialed(error_code ec, const std::string& detail, const std::string& said) {
    Done done = std::move(done_);
    done_ = nullptr;
    done(ec, detail, said);
  }

  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  websocket::response_type res_;
  DialTarget t_;
  Done done_;
};

} // namespace

std::unique_ptr<WsConn> makeWsConn(net::io_context& ioc, bool tls) {
  if (tls)
    return std::make_unique<WsConnImpl<true>>(ioc);
  return std::make_unique<WsConnImpl<false>>(ioc);
}

} // namespace tarn::transport::detail
