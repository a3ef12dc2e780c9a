#include "relay/grpc_endpoint.h"

#include <deque>
#include <fstream>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "proto/tunnel.grpc.pb.h"

namespace tarn::relay {

namespace pb = tarn::tunnel::v1;

namespace detail {

/// One tunnel call. grpc++ allows one write in flight: later frames wait in `queue`, and the
/// status is sent only after every queued frame has left. A frame with others queued behind it
/// is written with the buffer hint, so a burst leaves in one flush instead of one per frame;
/// the last frame queued is always written without it, so nothing waits for a later write.
struct GrpcCall : std::enable_shared_from_this<GrpcCall> {
  class Reactor;

  GrpcCall(GrpcEndpoint* e, Reactor* r) : ep(e), reactor(r) {}

  GrpcEndpoint* const ep;
  Mutex mu;
  // The pointer back is raw because the reactor owns a share of this call. A GrpcCall can outlive
  // its reactor when someone else still holds a share, so users check for null under the lock.
  Reactor* reactor TARN_GUARDED_BY(mu); // null after OnDone
  // front() is in flight while `writing`.
  std::deque<pb::ServerFrame> queue TARN_GUARDED_BY(mu);
  bool writing TARN_GUARDED_BY(mu) = false;
  // Set once: finish after the queue drains.
  std::optional<::grpc::Status> finishWith TARN_GUARDED_BY(mu);
  bool finished TARN_GUARDED_BY(mu) = false; // Finish called
  SessionPtr session TARN_GUARDED_BY(mu);
  bool errorWithFirstRequest TARN_GUARDED_BY(mu) = false;

  void write(pb::ServerFrame frame);
  void finish(::grpc::Status status);
  /// The write in flight is done; `ok` false: the stream broke and the rest is dropped.
  void writeDone(bool ok);

private:
  /// What grpc++ is asked to do next: chosen under the lock, started once it is released.
  struct Step {
    // Stays null when there is nothing to start; start() then does nothing, as `write` and
    // `finish` are empty too.
    Reactor* reactor = nullptr;
    const pb::ServerFrame* write = nullptr;
    bool moreQueued = false; // `write` may wait in grpc++'s buffer for the frames behind it
    std::optional<::grpc::Status> finish;
  };
  // Marks the chosen operation as taken (`writing` or `finished`) before the lock is released, so
  // the caller must pass the result to start(); a dropped step would stall the call.
  Step nextStep() TARN_REQUIRES(mu);
  static void start(const Step& step);
};

class GrpcCall::Reactor final : public ::grpc::ServerBidiReactor<pb::ClientFrame, pb::ServerFrame> {
public:
  // Runs at the start of the call: it records the metadata, makes the call visible to liveCalls()
  // and takes the armed faults, so faults armed later apply to a later call. The first read is
  // started last, once the state its callback uses is in place.
  Reactor(GrpcEndpoint* ep, ::grpc::CallbackServerContext* ctx)
      : ctx_(ctx), call_(std::make_shared<GrpcCall>(ep, this)) {
    ++ep->calls_;
    std::multimap<std::string, std::string> md;
    // grpc++ hands out string_refs, which need not end in a null byte and point into the call's
    // own memory, hence the copies by pointer and size.
    for (const auto& [k, v] : ctx->client_metadata())
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    {
      MutexLock lk(ep->mu_);
      ep->metadata_.push_back(std::move(md));
      ep->callsList_.push_back(call_);
    }
    faults_ = ep->takeFaults();
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) { // the client half-closed, cancelled or went away
      if (ctx_->IsCancelled())
        ++call_->ep->cancelled_;
      // Frames already queued still leave before this status. If an end was set earlier, this call
      // does nothing and the earlier status stands.
      call_->finish(::grpc::Status::OK);
      return;
    }
    // With neither flag set this is the first frame. A refused call reaches neither branch, so its
    // later frames are read and ignored.
    if (!registered_ && !refused_)
      handleRegistration();
    else if (registered_)
      handleFrame();
    {
      MutexLock lk(call_->mu);
      if (call_->finishWith)
        return; // no reads after the call is set to end
    }
    // `in_` is reused for the next message, so the next read starts only after the handlers are
    // done with the current one.
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override { call_->writeDone(ok); }

  // Nothing to do here: cancellation also fails a pending read, and OnReadDone(false) ends the
  // call.
  void OnCancel() override {}

  void OnDone() override {
    // The session is moved out so that it is ended with the lock released: its onEnded callback
    // goes to finish(), which takes the same mutex.
    SessionPtr s;
    {
      MutexLock lk(call_->mu);
      call_->reactor = nullptr;
      s = std::move(call_->session);
    }
    if (s)
      call_->ep->hub_.endSession(s->record().sessionId, "gRPC call ended");
    // The reactor was allocated with new in Connect, and OnDone is the last callback grpc++ makes
    // on it. Nothing may touch a member after this.
    delete this;
  }

private:
  void handleRegistration() {
    auto& endpoint = *call_->ep;
    ++endpoint.registrationsRead_;
    if (!in_.has_register_()) {
      refused_ = true;
      call_->write(errorFrame("bad_request", "the first frame must be a registration"));
      call_->finish(::grpc::Status::OK);
      return;
    }
    if (faults_.refuseWith) {
      refused_ = true;
      call_->write(errorFrame("refused", *faults_.refuseWith));
      call_->finish(::grpc::Status::OK);
      return;
    }
    if (faults_.silent) {
      refused_ = true; // read on, answer nothing
      return;
    }
    const pb::RegisterRequest& r = in_.register_();
    Registration reg{r.api_key(), r.mode(), r.subdomain(), r.source_id(), r.local_target(), "grpc"};
    Refusal refusal;
    Result<SessionPtr> s = endpoint.hub_.registerSession(reg, &refusal);
    if (!s.ok()) {
      refused_ = true;
      call_->write(errorFrame("registration_refused", refusal.message));
      call_->finish(::grpc::Status::OK);
      return;
    }
    registered_ = true;
    const SessionRecord& rec = (*s)->record();
    pb::ServerFrame out;
    pb::RegisteredFrame* g = out.mutable_registered();
    g->set_session_id(rec.sessionId);
    g->set_subdomain(rec.subdomain);
    g->set_public_url(rec.publicUrl);
    g->set_path_url(rec.pathUrl);
    g->set_is_static(rec.isStatic);
    g->set_transport(faults_.registeredTransport.empty() ? "grpc" : faults_.registeredTransport);
    g->set_mode(rec.mode);
    g->set_source_id(rec.sourceId);
    if (faults_.errorWithRegistered)
      *out.mutable_error() = errorFrame("odd", "both members").error();
    call_->write(std::move(out));
    for (const auto& m : faults_.errorsAfterRegistration)
      call_->write(errorFrame("notice", m));
    if (faults_.garbageAfterRegistration) {
      // Field 2 (http_request) whose content is a truncated length: no decoder accepts it.
      pb::ServerFrame bad;
      bad.GetReflection()->MutableUnknownFields(&bad)->AddLengthDelimited(2, "\x0a\xff");
      call_->write(std::move(bad));
    }
    if (faults_.endAfterRegistration) {
      auto [code, msg] = *faults_.endAfterRegistration;
      call_->finish(::grpc::Status(static_cast<::grpc::StatusCode>(code), msg));
      return;
    }
    {
      MutexLock lk(call_->mu);
      call_->session = *s;
      call_->errorWithFirstRequest = faults_.errorWithFirstRequest;
    }
    std::weak_ptr<GrpcCall> weak = call_;
    (*s)->onEnded([weak](const std::string&) {
      if (auto c = weak.lock())
        c->finish(::grpc::Status::OK);
    });
    (*s)->setDeliver([weak](const RelayedRequest& req) {
      auto c = weak.lock();
      if (!c)
        return;
      pb::ServerFrame f;
      pb::HttpRequestFrame* h = f.mutable_http_request();
      h->set_request_id(req.requestId);
      h->set_method(req.method);
      h->set_path(req.path);
      h->set_query_string(req.queryString);
      for (const auto& [k, v] : req.headers)
        (*h->mutable_headers())[k] = v;
      h->set_raw_body(req.rawBody);
      h->set_source_id(req.sourceId);
      h->set_signature_status(req.signatureStatus);
      {
        MutexLock lk(c->mu);
        if (std::exchange(c->errorWithFirstRequest, false))
          *f.mutable_error() = errorFrame("notice", "request with an error").error();
      }
      c->write(std::move(f));
    });
  }

  void handleFrame() {
    SessionPtr s;
    {
      MutexLock lk(call_->mu);
      // Copies the pointer so that respond() runs without the call's mutex, which a callback into
      // write() or finish() would need.
      s = call_->session;
    }
    if (in_.has_ping()) {
      ++call_->ep->pings_;
      pb::ServerFrame pong;
      // The client's timestamp goes back unchanged, so it can match the pong to its ping.
      pong.mutable_pong()->set_timestamp_ms(in_.ping().timestamp_ms());
      call_->write(std::move(pong));
    }
    if (in_.has_http_response() && s) {
      const pb::HttpResponseFrame& r = in_.http_response();
      RelayedResponse res;
      res.requestId = r.request_id();
      res.statusCode = r.status_code();
      res.headers = HeaderMap(r.headers().begin(), r.headers().end());
      res.rawBody = r.raw_body();
      res.latencyMs = r.latency_ms();
      res.error = r.error();
      s->respond(std::move(res));
    }
  }

  static pb::ServerFrame errorFrame(const std::string& code, const std::string& message) {
    pb::ServerFrame f;
    f.mutable_error()->set_code(code);
    f.mutable_error()->set_message(message);
    return f;
  }

  ::grpc::CallbackServerContext* ctx_;
  std::shared_ptr<GrpcCall> call_;
  GrpcFaults faults_;
  pb::ClientFrame in_;
  bool registered_ = false;
  bool refused_ = false;
};

// Frames offered after the call is over or set to end are dropped silently. Otherwise the frame
// joins the queue and starts at once if no write is in flight.
void GrpcCall::write(pb::ServerFrame frame) {
  Step next;
  {
    MutexLock lk(mu);
    if (reactor == nullptr || finishWith)
      return;
    queue.push_back(std::move(frame));
    next = nextStep();
  }
  start(next);
}

// The first status wins; later ones are ignored. Setting it also closes the queue to new frames,
// so the queue can only shrink from here and the status is sure to get its turn.
void GrpcCall::finish(::grpc::Status status) {
  Step next;
  {
    MutexLock lk(mu);
    if (reactor == nullptr || finishWith)
      return;
    finishWith = std::move(status);
    next = nextStep();
  }
  start(next);
}

void GrpcCall::writeDone(bool ok) {
  Step next;
  {
    MutexLock lk(mu);
    // The front frame had to stay in the queue until now, because grpc++ was given a pointer to
    // it.
    if (!queue.empty())
      queue.pop_front();
    if (!ok)
      queue.clear();
    writing = false;
    next = nextStep();
  }
  start(next);
}

// Frames wait their turn here. Say A is written, then B and C arrive while A is in flight: both
// calls get an empty step. When A is done, two frames remain, so B goes with the buffer hint; then
// C is alone and goes without it. If finish() was called meanwhile, the status follows C.
GrpcCall::Step GrpcCall::nextStep() {
  Step step;
  if (writing || finished || reactor == nullptr)
    return step;
  step.reactor = reactor;
  if (!queue.empty()) {
    writing = true;
    step.write = &queue.front(); // stays put while later frames are pushed behind it
    step.moreQueued = queue.size() > 1;
  } else if (finishWith) {
    finished = true;
    step.finish = *finishWith;
  }
  return step;
}

// Runs without the lock, yet the reactor cannot vanish: OnDone needs Finish first, and no finish
// is chosen while a write is marked in flight.
void GrpcCall::start(const Step& step) {
  if (step.write)
    step.reactor->StartWrite(step.write, step.moreQueued ? ::grpc::WriteOptions().set_buffer_hint()
                                                         : ::grpc::WriteOptions());
  else if (step.finish)
    step.reactor->Finish(*step.finish);
}

class TunnelService final : public pb::TunnelRelay::CallbackService {
public:
  explicit TunnelService(GrpcEndpoint* ep) : ep_(ep) {}
  ::grpc::ServerBidiReactor<pb::ClientFrame, pb::ServerFrame>*
  Connect(::grpc::CallbackServerContext* ctx) override {
    // grpc++ does not take ownership; the reactor deletes itself in OnDone.
    return new GrpcCall::Reactor(ep_, ctx);
  }

private:
  GrpcEndpoint* ep_;
};

} // namespace detail

GrpcEndpoint::GrpcEndpoint(Hub& hub, GrpcEndpointConfig cfg)
    : hub_(hub), cfg_(std::move(cfg)), service_(std::make_unique<detail::TunnelService>(this)) {}

GrpcEndpoint::~GrpcEndpoint() {
  stop();
}

Status GrpcEndpoint::start() {
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (!cfg_.certPem.empty() && !cfg_.keyPem.empty()) {
    ::grpc::SslServerCredentialsOptions o;
    // The pair is private key first, certificate second.
    o.pem_key_cert_pairs.push_back({cfg_.keyPem, cfg_.certPem});
    creds = ::grpc::SslServerCredentials(o);
  }
  if (server_)
    return Error{"gRPC endpoint: already serving"};
  ::grpc::ServerBuilder b;
  // An IPv6 address needs brackets to set it apart from the port: "::1" with port 8082 becomes
  // "[::1]:8082".
  std::string host =
      cfg_.address.find(':') != std::string::npos ? "[" + cfg_.address + "]" : cfg_.address;
  const int want = port_ != 0 ? port_ : cfg_.port; // a restart keeps the port
  // grpc++ stores the bound port in port_ during BuildAndStart, and leaves 0 there if the bind
  // fails.
  b.AddListeningPort(host + ":" + std::to_string(want), creds, &port_);
  // A service serves one server: a restart gets a fresh one.
  service_ = std::make_unique<detail::TunnelService>(this);
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0)
    return Error{"gRPC endpoint: cannot listen on " + host + ":" + std::to_string(want)};
  return {};
}

void GrpcEndpoint::stop() {
  if (!server_)
    return;
  // Open calls get 200 ms to end by themselves before they are cancelled. Wait() then blocks until
  // shutdown is complete, and the reset lets start() serve again.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server_->Wait();
  server_.reset();
}

std::string GrpcEndpoint::address() const {
  return cfg_.address + ":" + std::to_string(port_);
}

// Replaces whatever was armed before; the two sets are not merged.
void GrpcEndpoint::armFaults(GrpcFaults f) {
  MutexLock lk(mu_);
  faults_ = std::move(f);
}

GrpcFaults GrpcEndpoint::takeFaults() {
  MutexLock lk(mu_);
  return std::exchange(faults_, GrpcFaults{});
}

// Returns owning pointers so that callers can write or finish without holding mu_, and drops
// entries for calls that are gone.
std::vector<std::shared_ptr<detail::GrpcCall>> GrpcEndpoint::liveCalls() {
  MutexLock lk(mu_);
  std::vector<std::shared_ptr<detail::GrpcCall>> out;
  for (auto& w : callsList_)
    if (auto c = w.lock())
      out.push_back(std::move(c));
  std::erase_if(callsList_, [](const auto& w) { return w.expired(); });
  return out;
}

void GrpcEndpoint::endCalls(int code, const std::string& message) {
  for (auto& c : liveCalls())
    c->finish(::grpc::Status(static_cast<::grpc::StatusCode>(code), message));
}

void GrpcEndpoint::sendError(const std::string& message) {
  for (auto& c : liveCalls()) {
    pb::ServerFrame f;
    f.mutable_error()->set_code("notice");
    f.mutable_error()->set_message(message);
    c->write(std::move(f));
  }
}

std::vector<std::multimap<std::string, std::string>> GrpcEndpoint::callMetadata() const {
  MutexLock lk(mu_);
  return metadata_;
}

// ---- Flags ----

const char* const kGrpcUsage =
    R"(gRPC endpoint (off unless --grpc-addr is given):
  --grpc-addr HOST:PORT     tunnel gRPC listener, e.g. 127.0.0.1:8082
  --grpc-cert FILE          PEM certificate: serve TLS (with --grpc-key)
  --grpc-key FILE           PEM private key of that certificate
)";

namespace {
Result<std::string> readFile(const std::string& flag, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error{"--" + flag + ": cannot read \"" + path + "\""};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
} // namespace

// Flags that are not ours stay in `args` in their original order. A flag may have one dash or two
// and take its value after "=" or as the next argument; if repeated, the last value wins. A
// missing value returns before `args` is changed, while later errors leave it already stripped.
Result<std::optional<GrpcEndpointConfig>> takeGrpcFlags(std::vector<std::string>& args) {
  std::optional<std::string> addr, cert, key;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::size_t dashes = a.rfind("--", 0) == 0 ? 2 : a.rfind('-', 0) == 0 ? 1 : 0;
    std::string body = a.substr(dashes);
    std::string name = body.substr(0, body.find('='));
    // Picks the variable the value goes to; null marks an argument that belongs to someone else.
    std::optional<std::string>* slot = name == "grpc-addr"   ? &addr
                                       : name == "grpc-cert" ? &cert
                                       : name == "grpc-key"  ? &key
                                                             : nullptr;
    if (dashes == 0 || slot == nullptr) {
      rest.push_back(args[i]);
      continue;
    }
    if (auto eq = body.find('='); eq != std::string::npos) {
      *slot = body.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      return Error{"--" + name + ": needs a value"};
    }
  }
  args = std::move(rest);
  if (!addr) {
    if (cert || key)
      return Error{"--grpc-cert and --grpc-key need --grpc-addr"};
    return std::optional<GrpcEndpointConfig>();
  }
  GrpcEndpointConfig cfg;
  // The last colon splits host from port, so "[::1]:8082" gives "[::1]" and "8082". The brackets
  // are then removed, and start() adds them again. ":8082" has an empty host and listens on
  // 127.0.0.1.
  auto colon = addr->rfind(':');
  if (colon == std::string::npos)
    return Error{"--grpc-addr: want HOST:PORT, got \"" + *addr + "\""};
  cfg.address = addr->substr(0, colon);
  if (cfg.address.size() >= 2 && cfg.address.front() == '[' && cfg.address.back() == ']')
    cfg.address = cfg.address.substr(1, cfg.address.size() - 2);
  if (cfg.address.empty())
    cfg.address = "127.0.0.1";
  std::string p = addr->substr(colon + 1);
  // The digit and length checks come first so that std::stoi cannot throw: five digits are at most
  // 99999. "65536" is refused, while "0" passes and leaves the choice to the OS.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535)
    return Error{"--grpc-addr: bad port \"" + p + "\""};
  cfg.port = static_cast<unsigned short>(std::stoi(p));
  if (cert.has_value() != key.has_value())
    return Error{"--grpc-cert and --grpc-key go together"};
  if (cert) {
    auto c = readFile("grpc-cert", *cert);
    if (!c)
      return c.error();
    auto k = readFile("grpc-key", *key);
    if (!k)
      return k.error();
    cfg.certPem = std::move(*c);
    cfg.keyPem = std::move(*k);
  }
  return std::optional<GrpcEndpointConfig>(std::move(cfg));
}

} // namespace tarn::relay
