// The WebSocket transport: the connect sequence, and the transport that ends the session
// once it is live.

#include "transport/ws_transport.h"

#include <mutex>

#include "transport/ws_messages.h"
#include "transport/ws_session.h"

namespace tarn::transport::detail {

namespace {

constexpr std::string_view kUnexpectedReply = "unexpected ws register response: ";
constexpr std::string_view kTransportName = "websocket";

// How long Close waits for the session's pending handlers once it has cancelled them: they
// end with operation_aborted at once, unless the executor is busy elsewhere.
constexpr std::chrono::milliseconds kCloseBound{5000};

class wsTransport final : public ActiveTransport {
public:
  wsTransport(std::shared_ptr<WsSession> s, Context ctx, SessionInfo info)
      : s_(std::move(s)), ctx_(std::move(ctx)), session_(std::move(info)) {}

  ~wsTransport() override { (void)Close(); }

  Status Close() override {
    std::call_once(stopped_, [this] {
      ctx_.cancel(); // first: the reader stays quiet
      s_->close();
    });
    // A callback that closes runs on the executor, which must not wait: the destructor,
    // on the owner's thread, does the rest.
    if (s_->onIo())
      return Status::success();
    MutexLock lk(endMu_);
    if (!ended_) {
      s_->stopRequests();
      s_->finish(kCloseBound);
      ended_ = true;
    }
    return Status::success();
  }

  SessionInfo Session() const override { return session_; }

private:
  std::shared_ptr<WsSession> s_;
  Context ctx_; // the tunnel's own; cancel() is its cancel function
  const SessionInfo session_;
  std::once_flag stopped_;
  Mutex endMu_; // Close and the destructor may both end it
  bool ended_ TARN_GUARDED_BY(endMu_) = false;
};

} // namespace

Result<TransportPtr> connectWsWith(const Context& ctx, Options opts, const WsTimings& timings) {
  std::string url = wsUrl(opts.ServerURL);
  auto target = parseDialTarget(url, opts.APIKey);
  if (!target)
    return target.error();

  std::string registration = wsRegisterMessage(opts);
  if (opts.executor && opts.executor->onThread())
    return Error{"the WebSocket connect cannot wait on its own I/O executor"};
  auto s = std::make_shared<WsSession>(std::move(opts), target->tls, ctx);
  CancelRegistration hook = ctx.onCancel([&s, &ctx] { s->abortConnect(ctx.err()); });
  auto fail = [&](Error e) -> Result<TransportPtr> {
    hook.reset(); // nothing is posted to the session once its executor may have stopped
    s->close();
    s->finish(kCloseBound);
    return e;
  };
  if (Status st = s->dial(*target, timings.handshake); !st)
    return fail(st.error());
  if (Status st = s->sendAndWait(std::move(registration), timings.registerReply); !st)
    return fail(st.error());
  auto text = s->readReply(timings.registerReply);
  if (!text)
    return fail(text.error());
  auto reply = decodeWsRegisterReply(*text);
  if (!reply)
    return fail(reply.error());
  if (reply->type == "error")
    return fail(Error{reply->message, reply->message});
  if (reply->type != "registered")
    return fail(Error{std::string(kUnexpectedReply) + reply->type});

  hook.reset();
  Context tunnelCtx = Context::withCancel(ctx);
  if (!s->goLive(tunnelCtx, timings.keepAlive))
    return fail(Error{ctx.err().empty() ? "context canceled" : ctx.err()});

  SessionInfo info = reply->session;
  info.Transport = std::string(kTransportName);
  auto t = std::make_unique<wsTransport>(s, tunnelCtx, std::move(info));
  s->startKeepAlive(timings.keepAlive);
  return TransportPtr(std::move(t));
}

} // namespace tarn::transport::detail

namespace tarn::transport {

Result<TransportPtr> connectWS(const Context& ctx, Options opts) {
  return detail::connectWsWith(ctx, std::move(opts), detail::WsTimings{});
}

} // namespace tarn::transport
