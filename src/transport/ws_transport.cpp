// The WebSocket transport: the connect sequence, and the transport that owns the session's
// threads once it is live.

#include "transport/ws_transport.h"

#include <thread>

#include "transport/thread_owner.h"
#include "transport/ws_session.h"
#include "transport/ws_messages.h"

namespace tarn::transport::detail {

namespace {

constexpr std::string_view kUnexpectedReply = "unexpected ws register response: ";
constexpr std::string_view kTransportName = "websocket";

class wsTransport final : public ActiveTransport {
public:
  wsTransport(std::shared_ptr<WSSession> s, std::thread io, Context ctx, SessionInfo info)
      : s_(std::move(s)), io_(std::move(io)), ctx_(std::move(ctx)), session_(std::move(info)) {}

  Status Close() override {
    owner_.close();
    return Status::Ok();
  }

  SessionInfo Session() const override { return session_; }

private:
  std::shared_ptr<WSSession> s_;
  std::thread io_;
  Context ctx_; // the tunnel's own; cancel() is its cancel function
  const SessionInfo session_;
  // Last, so it joins before the members it names go. The requests' sends need the io
  // thread, so they stop before it is joined.
  ThreadOwner owner_{[this] {
                       ctx_.cancel(); // first: the reader stays quiet
                       s_->close();
                     },
                     {[this] { s_->stopRequests(); }, &io_}};
};

} // namespace

Result<TransportPtr> connectWSWith(const Context& ctx, Options opts, const WSTimings& timings) {
  std::string url = wsURL(opts.ServerURL);
  auto target = parseDialTarget(url, opts.APIKey);
  if (!target)
    return target.error();

  std::string registration = wsRegisterMessage(opts);
  auto s = std::make_shared<WSSession>(std::move(opts), target->tls, ctx);
  std::thread io = s->startIO();
  auto fail = [&](Error e) -> Result<TransportPtr> {
    s->close();
    io.join();
    return e;
  };

  CancelRegistration hook = ctx.onCancel([&s, &ctx] { s->abortConnect(ctx.err()); });
  if (Status st = s->dial(*target, timings.handshake); !st)
    return fail(st.error());
  if (Status st = s->sendAndWait(std::move(registration)); !st)
    return fail(st.error());
  auto text = s->readReply(timings.registerReply);
  if (!text)
    return fail(text.error());
  auto reply = decodeWSRegisterReply(*text);
  if (!reply)
    return fail(reply.error());
  if (reply->type == "error")
    return fail(Error{reply->message, reply->message});
  if (reply->type != "registered")
    return fail(Error{std::string(kUnexpectedReply) + reply->type});

  hook.reset();
  Context tunnelCtx = Context::WithCancel(ctx);
  if (!s->goLive(tunnelCtx, timings.keepAlive))
    return fail(Error{ctx.err().empty() ? "context canceled" : ctx.err()});

  SessionInfo info = reply->session;
  info.Transport = std::string(kTransportName);
  auto t = std::make_unique<wsTransport>(s, std::move(io), tunnelCtx, std::move(info));
  s->startKeepAlive(timings.keepAlive);
  return TransportPtr(std::move(t));
}

} // namespace tarn::transport::detail

namespace tarn::transport {

Result<TransportPtr> connectWS(const Context& ctx, Options opts) {
  return detail::connectWSWith(ctx, std::move(opts), detail::WSTimings{});
}

} // namespace tarn::transport
