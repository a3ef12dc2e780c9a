#pragma once
// A small asynchronous HTTP/1.1 server for the stand-in relay's listeners. Handlers run on
// the connection's strand and must not block; they answer through a Responder, at once or
// later from any thread (a long poll, a relayed request waiting for its answer).

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"

namespace tarn::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

using HttpRequest = bhttp::request<bhttp::string_body>;
using HttpResponse = bhttp::response<bhttp::string_body>;

namespace detail {
class Connection;
}

/// Sends the one answer to a request. Copies share the request: only the first call sends.
/// Safe from any thread; an answer to a connection that is gone is dropped.
class Responder {
public:
  explicit Responder(std::shared_ptr<detail::Connection> conn);
  void operator()(HttpResponse res) const;
  /// As above; `failed` runs (on the strand) when the answer could not be written, so that
  /// what it carried can be handed to someone else.
  void send(HttpResponse res, std::function<void()> failed) const;
  /// The connection's strand: timers of a pending answer belong here.
  asio::any_io_executor executor() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Called on the connection's strand for every request.
using Handler = std::function<void(HttpRequest& req, Responder reply)>;
/// Takes over a connection whose request asks for a WebSocket upgrade (called on its strand).
using UpgradeHandler = std::function<void(beast::tcp_stream stream, HttpRequest req)>;

struct HttpServerConfig {
  std::string address = "127.0.0.1";
  unsigned short port = 0;
  std::size_t bodyLimit = 64u << 20;
  /// The request line and headers; larger ones get 431. Webhook senders' heads (signatures,
  /// cookies, tracing) pass Beast's 8 KiB default, and real receivers take 16 KiB or more.
  std::size_t headerLimit = 64u << 10;
  /// Receives a line for each request refused before it reached the handler; may be empty.
  std::function<void(const std::string&)> log;
  /// Bounds reading one request (headers and body) and writing one answer.
  std::chrono::milliseconds ioTimeout{30000};
  /// How long a kept-alive connection may sit idle between requests.
  std::chrono::milliseconds idleTimeout{60000};
};

/// Picks the I/O context a new connection lives on (the server's own when not given).
using ContextPicker = std::function<asio::io_context&()>;

class HttpServer {
public:
  HttpServer(asio::io_context& io, HttpServerConfig cfg, Handler handler,
             ContextPicker connections = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Set before start().
  void setUpgradeHandler(UpgradeHandler h) { upgrade_ = std::move(h); }

  /// Binds and starts accepting; returns the port (the configured one, or the OS's pick).
  /// May be called again after stop(): it binds the same port.
  Result<unsigned short> start();
  /// Stops accepting and closes every open connection (not upgraded ones). Returns once the
  /// closes have been handed to the connections' strands.
  void stop();
  unsigned short port() const { return port_; }

private:
  friend class detail::Connection;
  void accept(std::shared_ptr<tcp::acceptor> acc);
  void track(const std::shared_ptr<detail::Connection>& c);

  asio::io_context& io_;
  ContextPicker pick_;
  HttpServerConfig cfg_;
  Handler handler_;
  UpgradeHandler upgrade_;
  unsigned short port_ = 0;
  std::shared_ptr<tcp::acceptor> acceptor_; // replaced on each start; owner thread only
  Mutex mu_;
  std::vector<std::weak_ptr<detail::Connection>> conns_ TARN_GUARDED_BY(mu_);
};

/// Common answers.
HttpResponse jsonResponse(unsigned status, std::string body, unsigned version = 11);
HttpResponse errorResponse(unsigned status, const std::string& message, unsigned version = 11);

} // namespace tarn::relay
