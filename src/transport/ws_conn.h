#pragma once
// The WebSocket stream behind one interface, and where it dials. Internal to the module.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/base.h"
#include "transport/transport.h"

namespace tarn::transport::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using beast::error_code;

struct DialTarget {
  bool tls = false;
  std::string host; // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
  std::string authorization;
};

/// A ws or wss URL and the key it authorises with; any other URL is an error.
Result<DialTarget> parseDialTarget(const std::string& url, const std::string& apiKey);

/// The WebSocket stream, plain or over TLS. Every member runs on the io thread only.
class WsConn {
public:
  /// `detail` amends the error (the declined status); `relaySaid` is the relay's own
  /// refusal text within it, if any.
  using Done = std::function<void(error_code, std::string detail, std::string relaySaid)>;
  using IoDone = std::function<void(error_code)>;

  virtual ~WsConn() = default;
  /// Lookup, TCP, TLS and the upgrade.
  virtual void asyncDial(const DialTarget& t, Done done) = 0;
  virtual void asyncRead(beast::flat_buffer& buf, IoDone done) = 0;
  virtual void asyncWrite(const std::string& msg, IoDone done) = 0;
  /// A ping control frame; at most one at a time.
  virtual void asyncPing(IoDone done) = 0;
  /// `fn(isClose)` for every control frame the relay sends, while a read is pending.
  virtual void onControl(std::function<void(bool isClose)> fn) = 0;
  /// Ends pending operations at once: no closing handshake.
  virtual void abort() = 0;
  virtual websocket::close_reason closeReason() const = 0;
};

/// A stream on `ioc`, over TLS (verifying the peer against the system's roots) when `tls`.
std::unique_ptr<WsConn> makeWsConn(net::io_context& ioc, bool tls);

} // namespace tarn::transport::detail
