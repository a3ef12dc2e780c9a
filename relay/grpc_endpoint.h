#pragma once
// The stand-in relay's gRPC endpoint: the TunnelRelay service (grpc++ and the generated
// schema), registering sessions in the hub, pushing relayed requests as frames and passing
// the client's answers back. Fault hooks let tests make it misbehave in the ways a real relay
// could.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "relay/hub.h"

namespace grpc {
class Server;
}

namespace tarn::relay {

struct GrpcEndpointConfig {
  std::string address = "127.0.0.1";
  unsigned short port = 0; // 0: the OS picks
  /// Both set (PEM): the endpoint speaks TLS with this certificate.
  std::string certPem;
  std::string keyPem;
};

/// Misbehaviour for the next call (armFaults); a call takes them all at its start.
struct GrpcFaults {
  std::optional<std::string> refuseWith; // answer the registration with this Error message
  bool silent = false;                   // read the registration and never answer
  bool errorWithRegistered = false;      // the answer carries an Error member as well
  std::string registeredTransport;       // Registered.transport instead of "grpc"
  std::vector<std::string> errorsAfterRegistration; // Error frames right after Registered
  bool errorWithFirstRequest = false;    // the first relayed request travels with an Error member
  bool garbageAfterRegistration = false; // a message that is no valid ServerFrame
  /// End the call right after Registered with this status (code 0: OK).
  std::optional<std::pair<int, std::string>> endAfterRegistration;
};

namespace detail {
struct GrpcCall;
class TunnelService;
} // namespace detail

class GrpcEndpoint {
public:
  GrpcEndpoint(Hub& hub, GrpcEndpointConfig cfg);
  /// Stops the server: open calls are cancelled.
  ~GrpcEndpoint();
  GrpcEndpoint(const GrpcEndpoint&) = delete;
  GrpcEndpoint& operator=(const GrpcEndpoint&) = delete;

  /// Starts serving; after stop(), again on the same port.
  Status start();
  /// Sends GOAWAY and cancels the open calls; the port is released.
  void stop();
  unsigned short port() const { return port_; }
  std::string address() const; // "<address>:<port>"

  void armFaults(GrpcFaults f);
  /// Ends every open call with this status (code 0: OK) after the frames already queued.
  void endCalls(int code, const std::string& message);
  /// Sends an Error frame on every open call.
  void sendError(const std::string& message);

  // What the endpoint saw.
  int calls() const { return calls_; }
  int cancelledCalls() const { return cancelled_; }            // calls the client cancelled
  int registrationsRead() const { return registrationsRead_; } // first frames taken
  int pings() const { return pings_; }
  /// Client metadata of each call as grpc++ shows it (it reduces content-type to
  /// "application/grpc", so that one is absent here).
  std::vector<std::multimap<std::string, std::string>> callMetadata() const;

private:
  friend struct detail::GrpcCall;
  friend class detail::TunnelService;
  GrpcFaults takeFaults();
  std::vector<std::shared_ptr<detail::GrpcCall>> liveCalls();

  Hub& hub_;
  const GrpcEndpointConfig cfg_;
  std::unique_ptr<detail::TunnelService> service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;

  mutable Mutex mu_;
  GrpcFaults faults_ TARN_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<detail::GrpcCall>> callsList_ TARN_GUARDED_BY(mu_);
  std::vector<std::multimap<std::string, std::string>> metadata_ TARN_GUARDED_BY(mu_);
  std::atomic<int> calls_{0};
  std::atomic<int> cancelled_{0};
  std::atomic<int> registrationsRead_{0};
  std::atomic<int> pings_{0};
};

/// Takes the gRPC endpoint's own flags (--grpc-addr HOST:PORT, --grpc-cert FILE,
/// --grpc-key FILE) out of `args`. Without --grpc-addr there is no endpoint (nullopt).
Result<std::optional<GrpcEndpointConfig>> takeGrpcFlags(std::vector<std::string>& args);
/// Help lines for those flags.
extern const char* const kGrpcUsage;

} // namespace tarn::relay
