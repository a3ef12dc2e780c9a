#include "relay/relay.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <variant>

#include "base/base.h"
#include "relay/ingress.h"
#include "relay/json_fields.h"

namespace tarn::relay {
namespace bj = boost::json;
namespace {

constexpr std::string_view kProbePath = "/api/v1/tunnels/sessions";
constexpr std::string_view kPollPrefix = "/api/v1/tunnels/poll/";
constexpr const char* kPollTransport = "http-poll";

/// Value of `name` in a raw query, or nullopt.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  // The first match wins. Names are compared as sent and only the value is decoded; in
  // "a=1&limit=5" the second round finds "5", while a bare "limit" gives an empty string and not
  // nullopt.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (part.substr(0, eq) == name)
      return percentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The scheme is matched without regard to case, its space included: "bearer abc" gives "abc". A
// missing header or another scheme gives "", which callers must treat as no key.
std::string bearerToken(const HttpRequest& req) {
  auto it = req.find(bhttp::field::authorization);
  if (it == req.end())
    return "";
  std::string_view v(it->value().data(), it->value().size());
  if (v.size() < 7 || asciiLower(v.substr(0, 7)) != "bearer ")
    return "";
  return std::string(v.substr(7));
}

// Used for both the session list and the registration answer, so a changed key changes both.
void writeRecord(json::Writer& w, const SessionRecord& r) {
  w.beginObject();
  w.key("sessionId").string(r.sessionId);
  w.key("subdomain").string(r.subdomain);
  w.key("publicUrl").string(r.publicUrl);
  w.key("pathUrl").string(r.pathUrl);
  w.key("isStatic").boolean(r.isStatic);
  w.key("transport").string(r.transport);
  w.key("mode").string(r.mode);
  w.key("sourceId").string(r.sourceId);
  w.endObject();
}

// Bodies go as base64 because they are arbitrary bytes, which a JSON string cannot carry.
std::string batchJson(const Session::Batch& batch) {
  json::Writer w;
  w.beginObject().key("requests").beginArray();
  for (const RelayedRequest& r : batch) {
    w.beginObject();
    w.key("requestId").string(r.requestId);
    w.key("method").string(r.method);
    w.key("path").string(r.path);
    w.key("queryString").string(r.queryString);
    w.key("headers").stringMap(r.headers);
    w.key("rawBodyBase64").string(base64::encode(r.rawBody));
    w.key("sourceId").string(r.sourceId);
    w.key("signatureStatus").string(r.signatureStatus);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

HttpResponse canned(const CannedReply& c, unsigned version) {
  HttpResponse res{static_cast<bhttp::status>(c.status), version};
  if (!c.body.empty())
    res.set(bhttp::field::content_type, c.contentType);
  res.body() = c.body;
  return res;
}

} // namespace

RelayServer::RelayServer(RelayConfig cfg)
    : cfg_(std::move(cfg)), io_(1), hub_(std::make_unique<Hub>(cfg_.hub)) {
  for (int k = 1; k < cfg_.threads; ++k)
    more_.push_back(std::make_unique<asio::io_context>(1));
  HttpServerConfig api;
  api.address = cfg_.apiAddress;
  api.port = cfg_.apiPort;
  api.log = [hub = hub_.get()](const std::string& line) { hub->log("api: " + line); };
  api_ = std::make_unique<HttpServer>(
      io_, api, [this](HttpRequest& req, Responder reply) { handleApi(req, std::move(reply)); },
      [this]() -> asio::io_context& { return nextContext(); });
  HttpServerConfig ingress;
  ingress.address = cfg_.ingressAddress;
  ingress.port = cfg_.ingressPort;
  ingress.log = [hub = hub_.get()](const std::string& line) { hub->log("ingress: " + line); };
  ingress_ = std::make_unique<HttpServer>(
      io_, ingress,
      [this](HttpRequest& req, Responder reply) { handleIngress(req, std::move(reply)); },
      [this]() -> asio::io_context& { return nextContext(); });
}

RelayServer::~RelayServer() {
  // The listeners stop before the sessions are ended, and the contexts only after that, so the
  // sessions' last answers are still issued while everything they use exists.
  api_->stop();
  ingress_->stop();
  // Ending the sessions answers every waiting poll and relayed request (the answers go
  // nowhere now) and drops the hub's hold on the connections.
  hub_->endAll("relay shutting down");
  io_.stop();
  for (auto& io : more_)
    io->stop();
  // A handler may still be using the hub (a registration held up by a fault): the hub goes
  // only once every I/O thread has ended.
  for (std::thread& t : threads_)
    t.join();
  hub_.reset();
  // The servers' handlers capture `this` and the servers were built on io_, so they are released
  // while both are still there.
  api_.reset();
  ingress_.reset();
}

// Round robin: with three extra contexts k runs 0, 1, 2, 3 and picks io_, then more_[0] to
// more_[2]. Relaxed order is enough since the counter guards no other data.
asio::io_context& RelayServer::nextContext() {
  const unsigned k = next_.fetch_add(1, std::memory_order_relaxed) % (more_.size() + 1);
  return k == 0 ? io_ : *more_[k - 1];
}

// To be called once, as each call adds a thread per context. After a failure the threads keep
// running until the destructor stops and joins them.
Status RelayServer::start() {
  // The I/O threads run first, so that stopping a listener after a failed start is prompt.
  threads_.emplace_back([this] {
    // Without the guard run() would return as soon as the context had no work, and later
    // connections given to it would never be served.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
  for (auto& io : more_)
    threads_.emplace_back([c = io.get()] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  // The ingress first: session URLs name its port.
  Result<unsigned short> i = ingress_->start();
  if (!i.ok())
    return i.error();
  // Uses the port that start() returned, since the configured one may be 0.
  hub_->setIngressPort(*i);
  Result<unsigned short> a = api_->start();
  if (!a.ok()) {
    ingress_->stop();
    return a.error();
  }
  return {};
}

// Starts the API listener alone; it relies on the threads that start() launched and leaves the
// hub, its sessions and the ingress as they are.
Status RelayServer::restartApi() {
  Result<unsigned short> a = api_->start();
  if (!a.ok())
    return a.error();
  return {};
}

std::string RelayServer::apiUrl() const {
  return "http://127.0.0.1:" + std::to_string(apiPort());
}
std::string RelayServer::ingressUrl() const {
  return "http://127.0.0.1:" + std::to_string(ingressPort());
}

std::vector<std::string> RelayServer::apiRequests() const {
  // Handlers append from several threads, so the list is copied under the lock.
  MutexLock lock(logMu_);
  return apiRequests_;
}

// Each path replies once and returns, or passes the Responder on to pollNext. `target`, `path` and
// `query` are views into `req` and must not be kept by anything that runs later.
void RelayServer::handleApi(HttpRequest& req, Responder reply) {
  const std::string_view target(req.target().data(), req.target().size());
  {
    MutexLock lock(logMu_);
    if (apiRequests_.size() < 100000) // a test aid; bounded all the same
      apiRequests_.push_back(std::string(req.method_string()) + " " + std::string(target));
  }
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  const unsigned v = req.version();
  const std::string key = bearerToken(req);

  if (path == kProbePath) {
    if (req.method() != bhttp::verb::get)
      return reply(errorResponse(405, "method not allowed", v));
    if (!hub_->keyAccepted(key))
      return reply(errorResponse(401, kInvalidKey, v));
    std::int64_t limit = 20;
    // Clamped to 0 to 100: "limit=500" lists 100 sessions, while "limit=-5" and text that is no
    // number list none.
    if (auto l = queryParam(query, "limit"))
      limit = std::clamp<std::int64_t>(std::atoll(l->c_str()), 0, 100);
    json::Writer w;
    w.beginObject().key("sessions").beginArray();
    std::int64_t n = 0;
    for (const SessionRecord& r : hub_->sessionsOfKey(key))
      if (n++ < limit)
        writeRecord(w, r);
    w.endArray().endObject();
    return reply(jsonResponse(200, w.take(), v));
  }

  if (path.substr(0, kPollPrefix.size()) != kPollPrefix)
    return reply(errorResponse(404, "no such endpoint", v));
  const std::string_view rest = path.substr(kPollPrefix.size());

  if (rest == "register") {
    if (req.method() != bhttp::verb::post)
      return reply(errorResponse(405, "method not allowed", v));
    if (!hub_->keyAccepted(key))
      return reply(errorResponse(401, kInvalidKey, v));
    Result<bj::object> body = parseObject(req.body());
    if (!body.ok())
      return reply(errorResponse(400, "invalid registration body: " + body.error().text, v));
    Registration reg;
    // Key and transport come from the request itself, and readRegistration does not touch them, so
    // a body cannot claim another key.
    reg.apiKey = key;
    reg.transport = kPollTransport;
    if (Status st = readRegistration(*body, reg); !st.ok())
      return reply(errorResponse(400, "invalid registration body: " + st.error().text, v));
    // Asked for only after the key and the body have passed, so a bad request gets its own error;
    // a canned reply takes the place of the registration.
    if (std::optional<CannedReply> cannedReply = hub_->takePollRegisterReply())
      return reply(canned(*cannedReply, v));
    Refusal refusal;
    Result<SessionPtr> s = hub_->registerSession(reg, &refusal);
    if (!s.ok())
      return reply(errorResponse(static_cast<unsigned>(refusal.httpStatus), refusal.message, v));
    json::Writer w;
    writeRecord(w, (*s)->record());
    return reply(jsonResponse(200, w.take(), v));
  }

  // What follows the prefix is "<id>/<action>": "abc/next" gives the id "abc" and the action
  // "next".
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos)
    return reply(errorResponse(404, "no such endpoint", v));
  const std::string id = percentDecode(rest.substr(0, slash));
  const std::string_view action = rest.substr(slash + 1);
  SessionPtr s = hub_->find(id);
  if (!s)
    return reply(errorResponse(404, "session not found", v));
  // An accepted key is not enough: it must be the one the session was registered with, or any
  // client could read and answer another's requests.
  if (key.empty() || !hub_->keyAccepted(key) || key != s->apiKey())
    return reply(errorResponse(401, "unauthorized", v));

  if (action == "next" && req.method() == bhttp::verb::get)
    return pollNext(s, req, query, std::move(reply));
  if (action == "respond" && req.method() == bhttp::verb::post) {
    Result<bj::object> body = parseObject(req.body());
    Result<RelayedResponse> r = body.ok() ? parseResponse(*body) : body.error();
    if (!r.ok())
      return reply(errorResponse(400, "invalid response body: " + r.error().text, v));
    if (!s->respond(std::move(*r)))
      return reply(errorResponse(404, "request not pending", v));
    return reply(jsonResponse(200, "{}", v));
  }
  if (action == "disconnect" && req.method() == bhttp::verb::post) {
    hub_->endSession(id, "client disconnected");
    return reply(jsonResponse(200, "{}", v));
  }
  return reply(errorResponse(404, "no such endpoint", v));
}

// Answers with the next batch, or with an empty one when the wait runs out. The session's callback
// and the timer compete, and cancelWait settles which of them replies.
void RelayServer::pollNext(const SessionPtr& s, const HttpRequest& req, std::string_view query,
                           Responder reply) {
  const unsigned v = req.version();
  if (std::optional<CannedReply> fault = hub_->takePollFault())
    return reply(canned(*fault, v));
  std::chrono::milliseconds wait{5000};
  // Text that is no number and negative values become 0; the cap below applies to the default of
  // 5000 ms as well.
  if (auto w = queryParam(query, "waitMs"))
    wait = std::chrono::milliseconds(std::max<long long>(0, std::atoll(w->c_str())));
  wait = std::min(wait, cfg_.maxPollWait);

  auto timer = std::make_shared<asio::steady_timer>(reply.executor());
  // The callback holds the timer weakly; the timer's own handler keeps it alive, so it is freed
  // once that handler has run.
  std::weak_ptr<asio::steady_timer> weakTimer = timer;
  auto exec = reply.executor();
  const Session::WaitId waitId =
      s->waitRequests(cfg_.maxBatch, [s, reply, weakTimer, exec, v](Session::Batch batch) {
        // The callback may run on another thread, and a timer must not be used from two at once,
        // so the cancel is posted to the executor the timer was made with.
        asio::post(exec, [weakTimer] {
          if (auto t = weakTimer.lock())
            t->cancel();
        });
        // Both conditions matter: a session that has ended but still hands over requests gets them
        // delivered, and the 404 comes with an empty batch.
        if (batch.empty() && s->ended())
          return reply(errorResponse(404, "session ended: " + s->endReason(), v));
        // Built before the batch is moved into the callback below, which would leave nothing to
        // encode.
        std::string body = batchJson(batch);
        // The poller may be gone (its connection dropped): the batch then waits for the next.
        reply.send(jsonResponse(200, std::move(body), v),
                   [s, batch = std::move(batch)]() mutable { s->requeue(std::move(batch)); });
      });
  // 0 means no wait is outstanding, so there is nothing for a timer to cancel.
  if (waitId == 0)
    return;
  timer->expires_after(wait);
  timer->async_wait([s, reply, timer, waitId, v](beast::error_code ec) {
    if (ec)
      return;
    // The timer may expire just as a batch arrives and its cancel comes too late. A false result
    // then means the callback has the reply, and answering here would send a second one.
    if (s->cancelWait(waitId))
      reply(jsonResponse(200, "{\"requests\":[]}", v));
  });
}

// Relays one public request and replies with the client's answer, or with 504 after relayTimeout.
void RelayServer::handleIngress(HttpRequest& req, Responder reply) {
  const unsigned v = req.version();
  // Copied into a string of its own because the log line is written long after `req` has been
  // handled.
  const std::string line = std::string(req.method_string()) + " " +
                           std::string(req.target().data(), req.target().size());
  std::variant<IngressRoute, HttpResponse> routed = routeIngress(req, cfg_.hub.publicHost);
  if (auto* refusal = std::get_if<HttpResponse>(&routed))
    return reply(std::move(*refusal));
  IngressRoute& route = std::get<IngressRoute>(routed);
  SessionPtr s =
      route.bySource ? hub_->findBySource(route.name) : hub_->findBySubdomain(route.name);
  if (!s)
    return reply(errorResponse(404, "no open session for " + route.what, v));
  // Checked before submit, so an oversized body never reaches the session; one of exactly
  // maxRelayedBody bytes still passes.
  if (route.request.rawBody.size() > cfg_.maxRelayedBody)
    return reply(errorResponse(502,
                               "request body too large for the tunnel (over " +
                                   std::to_string(cfg_.maxRelayedBody) + " bytes)",
                               v));

  RelayedRequest rr = std::move(route.request);
  // Only listen sessions carry a source id and a verdict. No signature is checked here, hence the
  // fixed "unverified".
  if (s->record().mode == "listen") {
    rr.sourceId = s->record().sourceId;
    rr.signatureStatus = "unverified";
  }

  const auto started = std::chrono::steady_clock::now();
  auto timer = std::make_shared<asio::steady_timer>(reply.executor());
  std::weak_ptr<asio::steady_timer> weakTimer = timer;
  auto exec = reply.executor();
  // A plain pointer is enough for the callbacks below, because the destructor joins the I/O
  // threads before it resets hub_.
  Hub* hub = hub_.get();
  // Only the request line and status go to the log: headers may carry secrets.
  auto logDone = [hub, line, started, sid = s->record().sessionId](int status) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    hub->log("relayed " + line + " -> " + std::to_string(status) + " (" + std::to_string(ms) +
             "ms, session " + sid + ")");
  };
  const bool isHead = req.method() == bhttp::verb::head;
  const std::string id =
      hub_->submit(s, std::move(rr),
                   [reply, weakTimer, exec, isHead, v, logDone](std::optional<RelayedResponse> r) {
                     // A direct cancel could come before the wait below is armed, where it would
                     // do nothing and leave the timer to run its full length.
                     asio::post(exec, [weakTimer] {
                       if (auto t = weakTimer.lock())
                         t->cancel();
                     });
                     HttpResponse res = answerFor(isHead, v, r);
                     logDone(static_cast<int>(res.result_int()));
                     reply(std::move(res));
                   });
  timer->expires_after(cfg_.relayTimeout);
  timer->async_wait([hub, s, id, reply, timer, v, logDone](beast::error_code ec) {
    if (ec)
      return;
    // True means the request was still unanswered and is now given up, so exactly one side logs
    // and replies. On false the answer got there first.
    if (hub->abandon(s, id)) {
      logDone(504);
      reply(errorResponse(504, "the tunnel client did not answer in time", v));
    }
  });
}

} // namespace tarn::relay
