#pragma once
// The stand-in relay: a session hub behind two HTTP listeners. The API listener serves the
// credential probe and the long-poll endpoints (and takes WebSocket upgrades when a handler
// is set); the public ingress relays every request it receives to the session its Host or
// path names and answers with the client's response.
//
// Public URL forms (see relay/README.md):
//   http://<sub>.<publicHost>:<ingressPort>/<path>   tunnel session by subdomain
//   http://<pathHost>:<ingressPort>/t/<sub>/<path>    tunnel session by path prefix
//   http://<pathHost>:<ingressPort>/s/<sourceId>/<path>  listen session of a source

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "relay/http_server.h"
#include "relay/hub.h"

namespace tarn::relay {

struct RelayConfig {
  std::string apiAddress = "127.0.0.1";
  unsigned short apiPort = 0; // 0: the OS picks
  std::string ingressAddress = "127.0.0.1";
  unsigned short ingressPort = 0;
  HubConfig hub;
  /// How long the ingress waits for the client's answer before it sends 504.
  std::chrono::milliseconds relayTimeout{30000};
  /// Longest hold of a long-poll Next request, whatever waitMs asks for.
  std::chrono::milliseconds maxPollWait{30000};
  std::size_t maxBatch = 32;
  int threads = 4;
  /// The largest request body the ingress hands to a tunnel, on every transport; a larger one
  /// gets 502 and the session stays open.
  std::size_t maxRelayedBody = 16u << 20;
};

class RelayServer {
public:
  explicit RelayServer(RelayConfig cfg);
  /// Stops the listeners, ends every session and joins the I/O threads.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  /// Starts the I/O threads and binds both listeners. Call once.
  Status start();

  unsigned short apiPort() const { return api_->port(); }
  unsigned short ingressPort() const { return ingress_->port(); }
  std::string apiUrl() const;     // "http://127.0.0.1:<apiPort>", the client's server URL
  std::string ingressUrl() const; // "http://127.0.0.1:<ingressPort>"

  Hub& hub() { return *hub_; }
  asio::io_context& io() { return io_; }
  /// For the WebSocket endpoint; set before start().
  void setUpgradeHandler(UpgradeHandler h) { api_->setUpgradeHandler(std::move(h)); }

  /// Fault hooks: take the API listener down (refusing connections, dropping open ones) and
  /// bring it back on the same port.
  void stopApi() { api_->stop(); }
  Status restartApi();

  /// Method and raw target of every API request so far, in arrival order.
  std::vector<std::string> apiRequests() const;

private:
  void handleApi(HttpRequest& req, Responder reply);
  void handleIngress(HttpRequest& req, Responder reply);
  void pollNext(const SessionPtr& s, const HttpRequest& req, std::string_view query,
                Responder reply);

  asio::io_context& nextContext();

  const RelayConfig cfg_;
  // One context per I/O thread beyond the first, each run by its thread alone, so that a
  // connection's work stays on one thread instead of waking another for every step.
  // Destroyed after io_, whose pending accepts hold sockets made for them.
  std::vector<std::unique_ptr<asio::io_context>> more_;
  asio::io_context io_; // destroyed last but more_: everything below may hold its handlers
  std::atomic<unsigned> next_{0};
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<HttpServer> api_;
  std::unique_ptr<HttpServer> ingress_;
  std::vector<std::thread> threads_;
  mutable Mutex logMu_;
  std::vector<std::string> apiRequests_ TARN_GUARDED_BY(logMu_);
};

} // namespace tarn::relay
