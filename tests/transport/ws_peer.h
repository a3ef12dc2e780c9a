#pragma once
// A scripted WebSocket server on 127.0.0.1 for the transport's tests: each accepted
// connection runs the test's handler on its own thread. Every operation is bounded.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/mutex.h"

namespace tarn::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

/// One accepted connection, driven synchronously by the handler.
class WsPeer {
public:
  /// Takes over an accepted socket's descriptor onto the peer's own io_context.
  explicit WsPeer(int fd) { socket_.assign(net::ip::tcp::v4(), fd); }

  /// Reads the upgrade request. False when none came.
  bool readUpgrade(std::chrono::milliseconds bound = 3s) {
    bool ok = bounded(bound, [&](auto done) {
      http::async_read(socket_, buf_, req_,
                       [done](beast::error_code ec, std::size_t) { done(ec); });
    });
    if (ok) {
      authorization = std::string(req_[http::field::authorization]);
      authorizationCount = std::distance(req_.equal_range(http::field::authorization).first,
                                         req_.equal_range(http::field::authorization).second);
      target = std::string(req_.target());
      extensions = std::string(req_[http::field::sec_websocket_extensions]);
      protocol = std::string(req_[http::field::sec_websocket_protocol]);
    }
    return ok;
  }

  /// Completes the upgrade.
  bool accept(std::chrono::milliseconds bound = 3s) {
    ws_.emplace(std::move(socket_));
    ws_->read_message_max(0);
    return bounded(bound, [&](auto done) { ws_->async_accept(req_, done); });
  }

  bool upgrade() { return readUpgrade() && accept(); }

  /// Answers the upgrade request with a plain HTTP status instead.
  void reject(unsigned status) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.body() = "404 page not found\n";
    res.prepare_payload();
    bounded(3s, [&](auto done) {
      http::async_write(socket_, res, [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  /// One whole message, or nullopt (lastError says why).
  std::optional<std::string> read(std::chrono::milliseconds bound = 5s) {
    beast::flat_buffer b;
    if (!bounded(bound, [&](auto done) {
          ws_->async_read(b, [done](beast::error_code ec, std::size_t) { done(ec); });
        })) {
      return std::nullopt;
    }
    return beast::buffers_to_string(b.data());
  }

  bool write(const std::string& text, bool binary = false) {
    ws_->binary(binary);
    return bounded(3s, [&](auto done) {
      ws_->async_write(net::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  /// A proper closing handshake from the relay's side.
  void closeFrame() {
    bounded(3s, [&](auto done) { ws_->async_close(websocket::close_code::going_away, done); });
  }

  /// A close frame written straight to the socket, so the peer's own WebSocket layer neither
  /// waits for the answer nor drops TCP afterwards (a relay or proxy that holds it open).
  bool rawCloseFrame(std::uint16_t code, const std::string& reason) {
    std::string frame;
    frame.push_back(static_cast<char>(0x88)); // FIN, close
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xFF));
    frame += reason;
    return bounded(3s, [&](auto done) {
      net::async_write(lowest(), net::buffer(frame),
                       [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  /// Writes the head of an unmasked text frame that announces `length` bytes, and then only
  /// a few of them.
  bool rawFrameHead(std::uint64_t length) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81)); // FIN, text
    frame.push_back(static_cast<char>(127));  // 64-bit length follows
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    frame += "{\"type\":";
    return bounded(3s, [&](auto done) {
      net::async_write(lowest(), net::buffer(frame),
                       [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  /// Drops the TCP connection.
  void drop() {
    beast::error_code ec;
    lowest().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  /// Waits for the client to drop the connection; `seen` receives any bytes it sent first.
  bool waitClosed(std::chrono::milliseconds bound = 3s, std::string* seen = nullptr) {
    std::string got;
    for (;;) {
      char chunk[512];
      std::size_t n = 0;
      bool ok = bounded(bound, [&](auto done) {
        lowest().async_read_some(net::buffer(chunk),
                                 [&n, done](beast::error_code ec, std::size_t k) {
                                   n = k;
                                   done(ec);
                                 });
      });
      got.append(chunk, n);
      if (!ok)
        break;
    }
    if (seen)
      *seen = got;
    return lastError != beast::error::timeout;
  }

  std::string authorization;
  long authorizationCount = 0;
  std::string target;
  std::string extensions;
  std::string protocol;
  beast::error_code lastError;

private:
  net::ip::tcp::socket& lowest() { return ws_ ? beast::get_lowest_layer(*ws_) : socket_; }

  template <class Start> bool bounded(std::chrono::milliseconds bound, Start start) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec) {
      done = true;
      result = ec;
    });
    ioc_.restart();
    ioc_.run_for(bound);
    if (!done) {
      beast::error_code ec;
      lowest().cancel(ec);
      ioc_.restart();
      ioc_.run();
      result = beast::error::timeout;
    }
    lastError = result;
    return !result;
  }

  net::io_context ioc_;
  net::ip::tcp::socket socket_{ioc_};
  std::optional<websocket::stream<net::ip::tcp::socket>> ws_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};

class WsPeerServer {
public:
  using Handler = std::function<void(WsPeer&)>;

  explicit WsPeerServer(Handler h) : handler_(std::move(h)) {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptNext();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~WsPeerServer() {
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    work_.reset();
    thread_.join();
    MutexLock lk(mu_);
    for (auto& t : peers_)
      t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }

private:
  void acceptNext() {
    acceptor_.async_accept([this](beast::error_code ec, net::ip::tcp::socket s) {
      if (ec)
        return;
      ++accepted_;
      // The peer gets its own io_context so the handler can drive it synchronously.
      auto fd = s.release();
      MutexLock lk(mu_);
      peers_.emplace_back([this, fd] {
        WsPeer peer(fd);
        handler_(peer);
      });
      acceptNext();
    });
  }

  Handler handler_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  net::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  Mutex mu_;
  std::list<std::thread> peers_ TARN_GUARDED_BY(mu_);
  std::thread thread_;
};

} // namespace tarn::testing
