// The gRPC transport: one bidirectional call carrying hand-encoded frames.

#include "transport/grpc_transport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <optional>

#include "http/http.h"
#include "transport/detail.h"
#include "transport/request_runner.h"
#include "transport/thread_owner.h"
#include "wire/wire.h"

namespace tarn::transport {

namespace {

constexpr const char* kUnexpectedInitialFrame = "unexpected initial gRPC frame";
constexpr const char* kHandshakeTimedOut = "gRPC handshake timed out (";
constexpr const char* kRelayErrorPrefix = "[gRPC error] ";

/// What the background tasks share for as long as any of them runs.
struct Shared {
  Options opts;                         // the transport's own copy; only read
  std::unique_ptr<grpc::Channel> conn;  // closed by Close, after the call is cancelled
  std::unique_ptr<grpc::Stream> stream; // the tunnel call
  Context streamCtx;                    // child of the caller's context
  Mutex sendMu;                         // the send operation: one message at a time

  explicit Shared(Context ctx) : streamCtx(std::move(ctx)) {}

  /// The send operation. No callback runs while the lock is held. The frame is encoded once,
  /// behind room for the message prefix, and that buffer goes to the HTTP/2 layer.
  Status send(const wire::ClientFrame& frame) {
    std::string framed = wire::MarshalClientFrame(frame, 5);
    MutexLock lk(sendMu);
    return stream->sendFramed(std::move(framed));
  }

  /// One receive into a fresh frame, waiting until `until` at most; the error is the text a
  /// disconnect reports.
  Result<wire::ServerFrame> recv(Context::Clock::time_point until) {
    auto bytes = stream->recv(streamCtx, until);
    if (!bytes) {
      MutexLock lk(unreadableMu);
      return unreadable ? Error{*unreadable} : bytes.error();
    }
    return decode(*bytes);
  }

  /// A received message as a frame. One that cannot be read ends the call.
  Result<wire::ServerFrame> decode(std::string_view bytes) {
    wire::ServerFrame frame;
    if (auto st = wire::RawCodec{}.Unmarshal(bytes, &frame); !st) {
      Error err{
          grpc::statusText(grpc::Code::Internal,
                           "grpc: failed to unmarshal the received message: " + st.error().text)};
      {
        MutexLock lk(unreadableMu);
        if (!unreadable)
          unreadable = err.text; // what the end of the call reports, not the cancel
      }
      stream->cancel();
      return err;
    }
    return frame;
  }

  Mutex unreadableMu;
  std::optional<std::string> unreadable TARN_GUARDED_BY(unreadableMu);

  /// Cancels the call, then closes the connection.
  void shutdown() {
    streamCtx.cancel();
    conn->Close();
  }
};

struct regResult {
  SessionInfo session;
  std::optional<Error> err;
};

SessionInfo sessionFrom(const wire::RegisteredFrame& r) {
  return SessionInfo{
      .SessionID = r.SessionId,
      .Subdomain = r.Subdomain,
      .PublicURL = r.PublicUrl,
      .PathURL = r.PathUrl,
      .IsStatic = r.IsStatic,
      .Transport = "grpc", // never the frame's own field
      .Mode = r.Mode,
      .SourceID = r.SourceId,
  };
}

regResult readRegistration(Shared& sh, Context::Clock::time_point until) {
  auto frame = sh.recv(until);
  if (!frame)
    return {{}, frame.error()};
  if (frame->Error)
    return {{}, Error{frame->Error->Message, frame->Error->Message}}; // before Registered
  if (frame->Registered)
    return {sessionFrom(*frame->Registered), std::nullopt};
  return {{}, Error{kUnexpectedInitialFrame}};
}

IncomingRequest requestFrom(wire::HttpRequestFrame&& f) {
  IncomingRequest req;
  req.RequestID = std::move(f.RequestId);
  req.Method = std::move(f.Method);
  req.Path = std::move(f.Path);
  req.QueryString = std::move(f.QueryString);
  req.Headers = std::move(f.Headers); // the decoded map, empty when none was sent
  req.RawBody = std::move(f.RawBody);
  req.SourceID = std::move(f.SourceId);
  req.SignatureStatus = std::move(f.SignatureStatus);
  return req;
}

/// The low 32 bits of a two's-complement value.
std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

/// The relay's side refuses a message above this size, and would end the call.
constexpr std::size_t kMaxMessage = 4u << 20;

wire::HttpResponseFrame frameOf(ForwardResult&& r) {
  wire::HttpResponseFrame f;
  f.RequestId = std::move(r.RequestID);
  f.StatusCode = low32(r.StatusCode);
  if (r.Headers)
    f.Headers = std::move(*r.Headers);
  f.RawBody = std::move(r.RawBody); // shared, not copied
  f.LatencyMs = low32(r.LatencyMs);
  f.Error = std::move(r.Error);
  return f;
}

/// gRPC's message limit as a Responder applies it: the whole response frame must fit.
AnswerLimit messageLimit() {
  AnswerLimit l;
  l.maxBytes = kMaxMessage;
  l.encodedSize = [](const ForwardResult& meta, std::size_t body) {
    ForwardResult copy = meta;
    return wire::clientFrameSizeWithBody(frameOf(std::move(copy)), body);
  };
  l.what = "gRPC's 4 MiB message limit";
  return l;
}

/// The log line of an answer cut to fit.
std::string cutLine(const std::string& requestId, std::size_t cut, const std::string& what) {
  return "answer to " + requestId + ": body cut by " + std::to_string(cut) + " bytes to fit " +
         what;
}

/// The answer as a frame; its body has been cut to fit already.
wire::ClientFrame responseFrom(ForwardResult&& r) {
  wire::ClientFrame frame;
  frame.HttpResponse = frameOf(std::move(r));
  return frame;
}

class grpcTransport final : public ActiveTransport {
public:
  grpcTransport(SessionInfo session, std::shared_ptr<Shared> sh, const detail::GrpcTimings& t,
                const Context& callerCtx)
      : session_(std::move(session)), sh_(std::move(sh)), runner_(callerCtx) {
    // The keep-alive frames leave on a timer of the connection's executor.
    sh_->stream->every(t.pingInterval, [] {
      wire::ClientFrame ping;
      ping.Ping = wire::PingFrame{std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()};
      return wire::MarshalClientFrame(ping, 5);
    });
    // Requests are taken on the connection's executor, those that waited before this first.
    sh_->stream->deliverTo([this](std::string bytes) {
      if (auto frame = sh_->decode(bytes))
        onFrame(std::move(*frame));
    });
    // The end of the call is reported from the executor too: no thread waits for it.
    sh_->stream->onEnd([sh = sh_](std::string status) { callEnded(*sh, std::move(status)); });
  }

  ~grpcTransport() override {
    owner_.close();
    // Here, on the closing thread: the last holder of the shared state may be a handler on
    // the channel's own executor, which could not end that executor.
    sh_->conn.reset();
  }

  Status Close() override {
    owner_.close();
    return Status::success();
  }

  SessionInfo Session() const override { return session_; }

private:
  static void callEnded(Shared& sh, std::string status) {
    if (sh.streamCtx.cancelled())
      return; // closed, or the caller's context ended
    {
      MutexLock lk(sh.unreadableMu);
      if (sh.unreadable)
        status = *sh.unreadable; // what ended the call, not the cancel that followed
    }
    if (sh.opts.OnDisconnect)
      sh.opts.OnDisconnect(status);
  }

  void onFrame(wire::ServerFrame&& frame) {
    if (frame.Error && sh_->opts.OnLog) {
      sh_->opts.OnLog(kRelayErrorPrefix + frame.Error->Message); // OnLog never waits
      return;
    }
    if (frame.HttpRequest)
      startRequest(std::move(*frame.HttpRequest));
  }

  void startRequest(wire::HttpRequestFrame&& f) {
    IncomingRequest req = requestFrom(std::move(f));
    if (sh_->opts.Handle) {
      // The responder holds the shared state: an answer that comes after Close finds the
      // stream ended and its send fails quietly.
      sh_->opts.Handle(std::move(req), Responder(messageLimit(), [sh = sh_](ForwardResult res) {
                         (void)sh->send(responseFrom(std::move(res)));
                       }));
      return;
    }
    runner_.submit([sh = sh_.get(), req = std::move(req)](const Context& ctx) mutable {
      Responder back(messageLimit(),
                     [sh](ForwardResult res) { (void)sh->send(responseFrom(std::move(res))); });
      ForwardResult res = sh->opts.OnRequest(ctx, std::move(req));
      if (const std::size_t cut = back.fit(res); cut && sh->opts.OnLog)
        sh->opts.OnLog(cutLine(res.RequestID, cut, back.limit().what));
      back.send(std::move(res));
    });
  }

  const SessionInfo session_;
  std::shared_ptr<Shared> sh_;
  detail::RequestRunner runner_;
  // Last, so it joins before the members it names go. The connection, which takes requests,
  // is ended by the stop.
  detail::ThreadOwner owner_{[this] { sh_->shutdown(); }, {[this] { runner_.stop(); }}};
};

} // namespace

namespace detail {

grpc::ChannelOptions grpcChannelOptions(std::string_view serverURL) {
  grpc::ChannelOptions o;
  o.credentials = asciiLower(serverURL.substr(0, 8)) == "https://" ? grpc::Credentials::TLS()
                                                                   : grpc::Credentials::insecure();
  o.contentSubtype = std::string(wire::RawCodec{}.Name());
  return o;
}

Result<TransportPtr> connectGrpcWith(const Context& ctx, Options opts, const GrpcTimings& timings) {
  // Opening the call and the registration wait for the executor.
  if (opts.executor && opts.executor->onThread())
    return Error{"the gRPC connect cannot wait on its own I/O executor"};
  auto sh = std::make_shared<Shared>(Context::withCancel(ctx));
  sh->opts = std::move(opts);

  grpc::ChannelOptions channelOpts = grpcChannelOptions(sh->opts.ServerURL);
  // The channel alone holds the executor: the shared state may be let go on its thread,
  // where the last hold on an executor could not end it.
  channelOpts.executor = std::move(sh->opts.executor);
  // Beside the keep-alive frames: a link that stops taking them is dropped by the kernel, one
  // that answers them and then falls silent is found by a PING and ends the session, and a
  // relay that never answers them is PINGed only as often as grpc-go servers accept.
  const auto lostAfter = kLostAfterPeriods * timings.pingInterval;
  channelOpts.keepAlive = {timings.pingInterval, lostAfter, timings.minPingInterval, lostAfter};
  auto conn = grpc::Channel::create(sh->opts.GRPCAddress, channelOpts);
  if (!conn)
    return conn.error();
  sh->conn = std::move(*conn);

  auto stream = sh->conn->openStream(sh->streamCtx, kGrpcConnectMethod);
  if (!stream) {
    sh->streamCtx.cancel();
    sh->conn->Close();
    return stream.error();
  }
  sh->stream = std::move(*stream);

  wire::ClientFrame reg;
  reg.Register = wire::RegisterRequest{
      .ApiKey = sh->opts.APIKey,
      .Mode = sh->opts.Mode,
      .Subdomain = sh->opts.Subdomain,
      .SourceId = sh->opts.SourceID,
      .LocalTarget = sh->opts.LocalTarget,
  };
  if (auto st = sh->send(reg); !st) {
    sh->shutdown();
    return st.error();
  }

  // Waited for here, on the caller's thread: the registration is the call's first message.
  const auto until = Context::Clock::now() + timings.handshakeTimeout;
  regResult result = readRegistration(*sh, until);
  if (result.err || ctx.cancelled()) {
    const bool timedOut = Context::Clock::now() >= until; // the wait ends only then
    sh->shutdown();
    // The caller's context first: its end also ends the call, which the receive reports too.
    if (ctx.cancelled())
      return Error{ctx.err()};
    if (timedOut)
      return Error{kHandshakeTimedOut + sh->opts.GRPCAddress + ")"};
    return *result.err;
  }
  return TransportPtr(new grpcTransport(std::move(result.session), std::move(sh), timings, ctx));
}

} // namespace detail

Result<TransportPtr> connectGRPC(const Context& ctx, Options opts) {
  return detail::connectGrpcWith(ctx, std::move(opts), detail::GrpcTimings{});
}

} // namespace tarn::transport
