#pragma once
// The stand-in relay's core: registered sessions, the requests captured for them and the
// answers that complete those requests. Transport endpoints (long polling, WebSocket, gRPC)
// register sessions here and move requests and answers; the public ingress submits requests
// and waits for their answers. Every method is thread-safe; callbacks are never called
// with the hub's lock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "relay/faults.h"
#include "relay/refusal.h"

namespace tarn::relay {

using HeaderMap = std::map<std::string, std::string>;

/// What a client asks for when it opens a session, whatever the transport.
struct Registration {
  std::string apiKey;
  std::string mode; // "tunnel" or "listen"
  std::string subdomain;
  std::string sourceId;
  std::string localTarget;
  std::string transport; // the endpoint's own name: "http-poll", "websocket", "grpc"
};

/// What the relay granted; sent back under the keys sessionId, subdomain, publicUrl, pathUrl,
/// isStatic, transport, mode, sourceId.
struct SessionRecord {
  std::string sessionId;
  std::string subdomain;
  std::string publicUrl;
  std::string pathUrl;
  bool isStatic = false;
  std::string transport;
  std::string mode;
  std::string sourceId;
  std::string localTarget;
};

/// One captured request on its way to the client.
struct RelayedRequest {
  std::string requestId;
  std::string method;
  std::string path;
  std::string queryString;
  HeaderMap headers; // one value per name, several joined with ", "
  std::string rawBody;
  std::string sourceId;
  std::string signatureStatus;
};

/// The client's answer to one request.
struct RelayedResponse {
  std::string requestId;
  std::int64_t statusCode = 0;
  std::optional<HeaderMap> headers;
  std::string rawBody;
  std::int64_t latencyMs = 0;
  std::string error;
};

/// Exact refusal texts (the client recognises the first three as final).
inline constexpr const char* kInvalidKey = "invalid or revoked api key";
std::string reservedText(const std::string& subdomain); // "... reserved by another workspace"
std::string sourceNotFoundText(const std::string& id);  // "... not found"

class Hub;

/// One open session. Handles stay valid after the session ended.
class Session {
public:
  using Batch = std::vector<RelayedRequest>;
  using WaitId = std::uint64_t;

  const SessionRecord& record() const { return record_; }
  const std::string& apiKey() const { return apiKey_; }
  bool ended() const;
  std::string endReason() const;
  /// Requests waiting to be handed out.
  std::size_t queued() const;
  /// Puts requests that could not be handed over back at the front of the queue (or to the
  /// next waiter), unless they were abandoned meanwhile.
  void requeue(Batch batch);

  /// Pull delivery (long polling): calls `ready` once, with up to `max` queued requests as
  /// soon as there is one, or with an empty batch when the session ends. Runs `ready` at once
  /// on this thread when requests are already waiting or the session has ended; otherwise
  /// later on the thread that submits or ends. Returns the id for cancelWait (0 when `ready`
  /// already ran).
  WaitId waitRequests(std::size_t max, std::function<void(Batch)> ready);
  /// Withdraws a waiting `ready`. True when it was still waiting (it will never run).
  bool cancelWait(WaitId id);

  /// Push delivery (WebSocket, gRPC): from now on every request goes to `deliver`, called on
  /// the submitting thread; requests already queued are handed over at once.
  void setDeliver(std::function<void(const RelayedRequest&)> deliver);

  /// Runs `fn(reason)` once when the session ends (at once if it already has), on the thread
  /// that ends it.
  void onEnded(std::function<void(const std::string&)> fn);

  /// Completes the pending request `res.requestId`. False for an unknown or finished one.
  bool respond(RelayedResponse res);

private:
  friend class Hub;
  struct Waiter {
    WaitId id;
    std::size_t max;
    std::function<void(Batch)> ready;
  };
  using Completion = std::function<void(std::optional<RelayedResponse>)>;

  Session(SessionRecord rec, std::string apiKey)
      : record_(std::move(rec)), apiKey_(std::move(apiKey)) {}
  void end(const std::string& reason);

  const SessionRecord record_;
  const std::string apiKey_;

  mutable Mutex mu_;
  bool ended_ TARN_GUARDED_BY(mu_) = false;
  std::string endReason_ TARN_GUARDED_BY(mu_);
  std::vector<RelayedRequest> queue_ TARN_GUARDED_BY(mu_);
  std::vector<Waiter> waiters_ TARN_GUARDED_BY(mu_);
  WaitId nextWait_ TARN_GUARDED_BY(mu_) = 1;
  std::function<void(const RelayedRequest&)> deliver_ TARN_GUARDED_BY(mu_);
  std::vector<std::function<void(const std::string&)>> onEnded_ TARN_GUARDED_BY(mu_);
  std::map<std::string, Completion> pending_ TARN_GUARDED_BY(mu_);
};

using SessionPtr = std::shared_ptr<Session>;

struct HubConfig {
  std::vector<std::string> apiKeys;
  std::map<std::string, std::string> reserved; // subdomain -> owning API key
  std::map<std::string, std::string> sources;  // source id -> owning API key ("" any key)
  std::string publicScheme = "http";
  std::string publicHost = "localhost"; // subdomain URLs: <sub>.<publicHost>:<ingressPort>
  std::string pathHost = "127.0.0.1";   // path URLs: <pathHost>:<ingressPort>/t/<sub>
  /// Called with one line per relayed request and per session event; empty: silent.
  std::function<void(const std::string&)> log;
};

class Hub {
public:
  explicit Hub(HubConfig cfg);
  ~Hub();

  /// Constant-time check of a bearer key against the accepted keys.
  bool keyAccepted(const std::string& key) const;
  /// Refuses `key` from now on, as a revoked key, and ends its open sessions with
  /// "invalid or revoked api key".
  void revokeKey(const std::string& key);

  /// Registers a session, or refuses with a text the client can show. A new session of the
  /// same key on the same subdomain (or source) replaces the old one.
  Result<SessionPtr> registerSession(const Registration& reg, Refusal* refusal = nullptr);

  SessionPtr find(const std::string& sessionId) const;
  SessionPtr findBySubdomain(const std::string& subdomain) const;
  SessionPtr findBySource(const std::string& sourceId) const;
  std::vector<SessionRecord> sessionsOfKey(const std::string& key) const;

  /// Ends every session, as endSession does.
  void endAll(const std::string& reason);

  /// Ends a session: waiting pulls get an empty batch, pending requests fail, onEnded runs.
  void endSession(const std::string& sessionId, const std::string& reason);

  /// Hands `req` (its requestId is assigned here) to the session and calls `done` once with
  /// the client's answer, or with nullopt when the session ends first. Returns the id.
  std::string submit(const SessionPtr& s, RelayedRequest req,
                     std::function<void(std::optional<RelayedResponse>)> done);
  /// Gives up on a submitted request (time-out). True when it was still pending: `done`
  /// will then never run.
  bool abandon(const SessionPtr& s, const std::string& requestId);

  /// Where the public ingress listens; used to form the session URLs.
  void setIngressPort(unsigned short port);

  /// Changes the armed faults under their lock.
  void armFaults(const std::function<void(Faults&)>& change) { faults_.arm(change); }
  /// Take the next long-poll fault, if armed (used by the long-poll endpoint).
  std::optional<CannedReply> takePollFault() { return faults_.takePollFault(); }
  std::optional<CannedReply> takePollRegisterReply() { return faults_.takePollRegisterReply(); }

  void log(const std::string& line) const;

private:
  std::string newId(const char* prefix) TARN_REQUIRES(mu_);

  const HubConfig cfg_;
  mutable Mutex mu_;
  std::vector<std::string> revoked_ TARN_GUARDED_BY(mu_);
  std::map<std::string, SessionPtr> sessions_ TARN_GUARDED_BY(mu_);
  unsigned short ingressPort_ TARN_GUARDED_BY(mu_) = 0;
  std::uint64_t counter_ TARN_GUARDED_BY(mu_) = 0;
  FaultInjector faults_;
};

} // namespace tarn::relay
