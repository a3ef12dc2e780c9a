/*
 * Registers client sessions, matches incoming requests to them and completes each request with the
 * client's answer, an abandon or the session's end. A submitted request is first recorded in the
 * session's pending_ map, then goes to the push callback, else to the oldest waiting pull, else
 * into the queue. The hub's lock guards the session map and the session's own lock guards its
 * queues; the two are never held together. Callbacks are moved or copied out under a lock and run
 * after its release, so they may call back into either object.
 */
#include "relay/hub.h"

#include <algorithm>
#include <random>
#include <thread>

namespace tarn::relay {

std::string reservedText(const std::string& subdomain) {
  return "subdomain \"" + subdomain + "\" is reserved by another workspace";
}

std::string sourceNotFoundText(const std::string& id) {
  return "inbound source \"" + id + "\" not found";
}

namespace {

bool constantTimeEqual(const std::string& a, const std::string& b) {
  // The length is not secret; the bytes are compared without an early exit.
  if (a.size() != b.size())
    return false;
  // Differences are collected over all bytes, so the time taken does not show where the first
  // mismatch lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

/// A DNS label: 1 to 63 of [a-z0-9-], not starting or ending with "-".
bool validLabel(const std::string& s) {
  // The empty test must come first, since front() and back() are undefined on an empty string.
  // Upper-case letters are refused, not folded.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-')
    return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

/// Path segments of the relay's own URLs: plain text only (ids may be chosen by tests).
std::string escapeSegment(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; a negative char would
  // index outside kHex. For example "a b/c" becomes "a%20b%2Fc".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

} // namespace

// ---- Session ----

bool Session::ended() const {
  MutexLock lock(mu_);
  return ended_;
}

std::string Session::endReason() const {
  MutexLock lock(mu_);
  return endReason_;
}

std::size_t Session::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void Session::requeue(Batch batch) {
  MutexLock lock(mu_);
  if (ended_)
    return;
  // A request no longer in pending_ was answered or abandoned while it was out, so handing it over
  // again would be wasted work.
  std::erase_if(batch, [&](const RelayedRequest& r)
                           TARN_REQUIRES(mu_) { return !pending_.count(r.requestId); });
  if (batch.empty())
    return;
  if (deliver_) {
    auto fn = deliver_;
    lock.unlock();
    for (const RelayedRequest& r : batch)
      fn(r);
    return;
  }
  if (!waiters_.empty()) {
    Waiter w = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    lock.unlock();
    w.ready(std::move(batch));
    return;
  }
  // Returned requests are older than those queued since, so they go in front: batch [a, b] and
  // queue [c] give [a, b, c].
  queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
}

// Waiters exist only while the queue is empty: this method adds one only then, and submit and
// requeue queue only when nobody waits. With max 2 and three requests queued, two are handed over
// and one stays.
Session::WaitId Session::waitRequests(std::size_t max, std::function<void(Batch)> ready) {
  // A zero would yield an empty batch, which callers take to mean that the session has ended.
  if (max == 0)
    max = 1;
  MutexLock lock(mu_);
  // end() clears the queue, so on an ended session n is 0 and `ready` gets the empty batch.
  if (ended_ || !queue_.empty()) {
    const std::size_t n = std::min(max, queue_.size());
    Batch batch(std::make_move_iterator(queue_.begin()),
                std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    lock.unlock();
    ready(std::move(batch));
    return 0;
  }
  const WaitId id = nextWait_++;
  waiters_.push_back(Waiter{id, max, std::move(ready)});
  return id;
}

// Ids start at 1, so the 0 returned by a wait that already ran matches nothing here.
bool Session::cancelWait(WaitId id) {
  MutexLock lock(mu_);
  auto it =
      std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end())
    return false;
  waiters_.erase(it);
  return true;
}

void Session::setDeliver(std::function<void(const RelayedRequest&)> deliver) {
  MutexLock lock(mu_);
  deliver_ = std::move(deliver);
  Batch queued = std::move(queue_);
  queue_.clear();
  auto fn = deliver_;
  lock.unlock();
  for (const RelayedRequest& r : queued)
    fn(r);
}

void Session::onEnded(std::function<void(const std::string&)> fn) {
  MutexLock lock(mu_);
  if (ended_) {
    // The reason is copied while the lock is held, because `fn` runs after it is released.
    const std::string reason = endReason_;
    lock.unlock();
    fn(reason);
    return;
  }
  onEnded_.push_back(std::move(fn));
}

bool Session::respond(RelayedResponse res) {
  MutexLock lock(mu_);
  auto it = pending_.find(res.requestId);
  if (it == pending_.end())
    return false;
  // Removing the completion under the lock decides the race with abandon() and end(): whichever
  // takes the entry first settles the request, and the others no longer find it.
  Completion done = std::move(it->second);
  pending_.erase(it);
  lock.unlock();
  done(std::move(res));
  return true;
}

void Session::end(const std::string& reason) {
  MutexLock lock(mu_);
  if (ended_)
    return;
  // Set in the same locked step that empties the lists, so a later submit, wait or onEnded sees
  // the end and calls back at once instead of leaving an entry nobody would serve.
  ended_ = true;
  endReason_ = reason;
  auto waiters = std::move(waiters_);
  auto pending = std::move(pending_);
  auto onEnded = std::move(onEnded_);
  // A moved-from container is only in some valid state, so each is cleared explicitly.
  waiters_.clear();
  pending_.clear();
  onEnded_.clear();
  queue_.clear();
  deliver_ = nullptr;
  lock.unlock();
  for (Waiter& w : waiters)
    w.ready({});
  for (auto& [id, done] : pending)
    done(std::nullopt);
  for (auto& fn : onEnded)
    fn(reason);
}

// ---- Hub ----

Hub::Hub(HubConfig cfg) : cfg_(std::move(cfg)) {}

// Handles may outlive the hub; ending the sessions here still completes their pending requests,
// with nullopt.
Hub::~Hub() {
  endAll("relay shutting down");
}

void Hub::endAll(const std::string& reason) {
  std::map<std::string, SessionPtr> all;
  {
    MutexLock lock(mu_);
    // Swapping the map out empties it in one step, and the sessions are then ended without the
    // hub's lock.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all)
    s->end(reason);
}

bool Hub::keyAccepted(const std::string& key) const {
  if (key.empty())
    return false;
  // Both loops run through without stopping at a match, so timing does not tell which key matched.
  // A revocation overrides a configured key.
  bool ok = false;
  for (const std::string& k : cfg_.apiKeys)
    ok |= constantTimeEqual(k, key);
  MutexLock lock(mu_);
  for (const std::string& k : revoked_)
    ok &= !constantTimeEqual(k, key);
  return ok;
}

void Hub::revokeKey(const std::string& key) {
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    revoked_.push_back(key);
    // Only ids are gathered here, because endSession takes the same lock itself.
    for (auto& [id, s] : sessions_)
      if (constantTimeEqual(s->apiKey(), key))
        ids.push_back(id);
  }
  for (const std::string& id : ids)
    endSession(id, kInvalidKey);
}

void Hub::log(const std::string& line) const {
  if (cfg_.log)
    cfg_.log(line);
}

void Hub::setIngressPort(unsigned short port) {
  MutexLock lock(mu_);
  ingressPort_ = port;
}

// The counter makes ids unique within this hub, and the random part makes them hard to predict.
// The buffer holds 16 hex digits and a NUL, of which the first 8 are used: prefix "sess_" with
// counter 3 gives "sess_3_" and 8 digits.
std::string Hub::newId(const char* prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(prefix) + std::to_string(++counter_) + "_" + std::string(buf, 8);
}

// Checks the key, then picks the name and any session to replace under a single hold of the hub's
// lock, so two registrations cannot both claim one name. `later` is declared outside the locked
// block, so on every refusal its destructor logs after the unlock.
Result<SessionPtr> Hub::registerSession(const Registration& reg, Refusal* refusal) {
  // Logged on the way out, after the lock below is released.
  struct LogLater {
    const Hub* hub;
    std::string line;
    ~LogLater() {
      if (!line.empty())
        hub->log(line);
    }
  } later{this, ""};
  auto refuse = [&](int status, std::string text) -> Result<SessionPtr> {
    // `text` is copied twice before it is moved into the Error, so the move has to stay last.
    if (refusal)
      *refusal = Refusal{status, text};
    later.line = "register refused (" + reg.transport + "): " + text;
    return Error{std::move(text)};
  };

  const RegistrationFaults injected = faults_.takeRegistration();
  // The sleep blocks only the calling thread, as no lock is held yet.
  if (injected.delay.count() > 0)
    std::this_thread::sleep_for(injected.delay);
  if (!keyAccepted(reg.apiKey))
    return refuse(401, kInvalidKey);
  if (injected.refusal)
    return refuse(injected.refusal->httpStatus, injected.refusal->message);

  SessionPtr replaced;
  SessionPtr created;
  {
    MutexLock lock(mu_);
    const std::string port = ingressPort_ ? ":" + std::to_string(ingressPort_) : "";
    SessionRecord rec;
    rec.mode = reg.mode;
    rec.transport = reg.transport;
    rec.localTarget = reg.localTarget;
    if (reg.mode == "tunnel") {
      std::string sub = reg.subdomain;
      if (!sub.empty()) {
        if (!validLabel(sub))
          return refuse(400, "invalid subdomain \"" + sub + "\"");
        auto owner = cfg_.reserved.find(sub);
        if (owner != cfg_.reserved.end() && !constantTimeEqual(owner->second, reg.apiKey))
          return refuse(409, reservedText(sub));
        // record() and apiKey() are const for the session's lifetime, so they are read without its
        // lock.
        for (auto& [id, s] : sessions_) {
          if (s->record().subdomain != sub)
            continue;
          // An unreserved name in use by someone else is held by that workspace for now.
          if (!constantTimeEqual(s->apiKey(), reg.apiKey))
            return refuse(409, reservedText(sub));
          replaced = s;
        }
        // True only for a reserved name, whose owner was checked above; an unreserved name that
        // was asked for stays non-static.
        rec.isStatic = owner != cfg_.reserved.end();
      } else {
        do {
          sub = newId("t");
          // A DNS label may not hold "_", so "t7_0a1b2c3d" becomes "t7-0a1b2c3d".
          std::replace(sub.begin(), sub.end(), '_', '-');
        } while (cfg_.reserved.count(sub));
      }
      rec.subdomain = sub;
      rec.publicUrl = cfg_.publicScheme + "://" + sub + "." + cfg_.publicHost + port;
      rec.pathUrl = cfg_.publicScheme + "://" + cfg_.pathHost + port + "/t/" + sub;
    } else if (reg.mode == "listen") {
      if (reg.sourceId.empty())
        return refuse(400, "listen mode needs a source id");
      auto src = cfg_.sources.find(reg.sourceId);
      // A source of another workspace is reported like an unknown one.
      if (src == cfg_.sources.end() ||
          (!src->second.empty() && !constantTimeEqual(src->second, reg.apiKey)))
        return refuse(404, sourceNotFoundText(reg.sourceId));
      for (auto& [id, s] : sessions_)
        if (s->record().mode == "listen" && s->record().sourceId == reg.sourceId)
          replaced = s;
      rec.sourceId = reg.sourceId;
      rec.publicUrl =
          cfg_.publicScheme + "://" + cfg_.pathHost + port + "/s/" + escapeSegment(reg.sourceId);
      rec.pathUrl = rec.publicUrl;
    } else {
      return refuse(400, "unknown mode \"" + reg.mode + "\"");
    }
    rec.sessionId = injected.sessionId ? *injected.sessionId : newId("sess_");
    if (replaced)
      sessions_.erase(replaced->record().sessionId);
    if (sessions_.count(rec.sessionId))
      return refuse(409, "session id in use");
    // make_shared cannot reach the private constructor; Hub can, as a friend.
    created = SessionPtr(new Session(std::move(rec), reg.apiKey));
    sessions_[created->record().sessionId] = created;
  }
  // Runs after the unlock, when the map already holds the new session, so the old one's callbacks
  // find its successor.
  if (replaced)
    replaced->end("replaced by a new session");
  const SessionRecord& r = created->record();
  log("session " + r.sessionId + " open (" + r.transport + ", " + r.mode + ") " + r.publicUrl +
      " -> " + r.localTarget);
  return created;
}

SessionPtr Hub::find(const std::string& sessionId) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? nullptr : it->second;
}

SessionPtr Hub::findBySubdomain(const std::string& subdomain) const {
  MutexLock lock(mu_);
  for (auto& [id, s] : sessions_)
    if (s->record().mode == "tunnel" && s->record().subdomain == subdomain)
      return s;
  return nullptr;
}

SessionPtr Hub::findBySource(const std::string& sourceId) const {
  MutexLock lock(mu_);
  for (auto& [id, s] : sessions_)
    if (s->record().mode == "listen" && s->record().sourceId == sourceId)
      return s;
  return nullptr;
}

std::vector<SessionRecord> Hub::sessionsOfKey(const std::string& key) const {
  MutexLock lock(mu_);
  std::vector<SessionRecord> out;
  for (auto& [id, s] : sessions_)
    if (constantTimeEqual(s->apiKey(), key))
      out.push_back(s->record());
  return out;
}

void Hub::endSession(const std::string& sessionId, const std::string& reason) {
  SessionPtr s;
  {
    MutexLock lock(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end())
      return;
    // The handle is kept before the erase so the session survives until end() has run. A second
    // call for the same id finds nothing and returns quietly.
    s = it->second;
    sessions_.erase(it);
  }
  log("session " + sessionId + " ended: " + reason);
  s->end(reason);
}

// Only the id is made under the hub's lock, which is released before the session's is taken.
std::string Hub::submit(const SessionPtr& s, RelayedRequest req,
                        std::function<void(std::optional<RelayedResponse>)> done) {
  {
    MutexLock lock(mu_);
    req.requestId = newId("req_");
  }
  const std::string id = req.requestId;
  MutexLock lock(s->mu_);
  if (s->ended_) {
    lock.unlock();
    done(std::nullopt);
    return id;
  }
  // Recorded before the request is handed out, since the answer may arrive on another thread, or
  // from within the callback, before this method returns.
  s->pending_[id] = std::move(done);
  if (s->deliver_) {
    auto fn = s->deliver_;
    lock.unlock();
    fn(req);
  } else if (!s->waiters_.empty()) {
    Session::Waiter w = std::move(s->waiters_.front());
    s->waiters_.erase(s->waiters_.begin());
    lock.unlock();
    // One request is all there can be, because a waiter implies an empty queue.
    Session::Batch batch;
    batch.push_back(std::move(req));
    w.ready(std::move(batch));
  } else {
    s->queue_.push_back(std::move(req));
  }
  return id;
}

// If the request was already handed out, the client's late answer finds no pending entry and
// respond() returns false.
bool Hub::abandon(const SessionPtr& s, const std::string& requestId) {
  MutexLock lock(s->mu_);
  auto it = s->pending_.find(requestId);
  if (it == s->pending_.end())
    return false;
  s->pending_.erase(it);
  // Not handed out yet: nobody will ever answer it, so it should not reach the client.
  std::erase_if(s->queue_, [&](const RelayedRequest& r) { return r.requestId == requestId; });
  return true;
}

} // namespace tarn::relay
