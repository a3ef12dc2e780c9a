#pragma once
// The stand-in relay's WebSocket endpoint, /api/v1/tunnels/ws on the API listener: bearer
// check, the registration exchange, relayed requests pushed as "http_request" messages and
// the client's "http_response" messages passed back by requestId. Fault hooks let tests make
// it misbehave in the ways a real relay could.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/http_server.h"
#include "relay/hub.h"

namespace tarn::relay {

inline constexpr const char* kWsEndpointPath = "/api/v1/tunnels/ws";

/// Misbehaviour for the next connection (armFaults); a connection takes them all when it is
/// upgraded.
struct WsFaults {
  bool missing = false;                  // answer the upgrade with 404, as a relay without it
  bool silentAfterUpgrade = false;       // never read the registration, never answer
  bool silentAfterRegistration = false;  // read the registration and never answer
  std::optional<std::string> refuseWith; // answer {"type":"error","message":...}
  std::optional<std::string> rawReply;   // answer the registration with this text as it stands
  std::string registeredTransport = "websocket"; // the reply's "transport" value
  /// Sent as they stand right after "registered", before any relayed request.
  std::vector<std::string> afterRegistration;
  /// Close the connection (closing handshake) once this many answers came back; 0: never.
  int closeAfterResponses = 0;
};

namespace detail {
class WsRelayConn;
struct WsEndpointState;
class ParsePool;
} // namespace detail

class WsEndpoint {
public:
  explicit WsEndpoint(Hub& hub);
  ~WsEndpoint();
  WsEndpoint(const WsEndpoint&) = delete;
  WsEndpoint& operator=(const WsEndpoint&) = delete;

  /// For RelayServer::setUpgradeHandler (set before the server starts). Upgrades to any
  /// other target get 404.
  UpgradeHandler upgradeHandler();

  void armFaults(WsFaults f);
  /// Closes every open connection with a closing handshake (the relay ending sessions).
  void closeAll();
  /// Drops every open connection's TCP connection without a closing handshake.
  void dropAll();
  /// Sends `text` as it stands on every registered connection.
  void sendToAll(const std::string& text);

  // What the endpoint saw.
  int upgrades() const;      // upgrade requests that reached the endpoint
  int registrations() const; // sessions registered
  int pings() const;
  int clientGone() const; // connections whose read ended (the client closed or dropped)
  std::vector<std::string> registrationTexts() const; // as received, one per connection

private:
  static constexpr int kParseThreads = 2;
  std::shared_ptr<detail::WsEndpointState> state_;
  std::unique_ptr<detail::ParsePool> parsers_; // after state_: its queued tasks hold the state
};

} // namespace tarn::relay
