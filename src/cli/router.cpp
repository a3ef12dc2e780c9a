#include "cli/router.h"

#include <utility>

namespace tarn::cli {

Router::Router(std::string localTarget, forwarder::ForwardOptions options, routes::RouteTable table,
               std::function<void(const std::string&)> onLog)
    : target_(std::move(localTarget)), options_(std::move(options)), table_(std::move(table)),
      onLog_(std::move(onLog)) {}

session::Route Router::decide(const IncomingRequest& req) const {
  session::Route out;
  if (table_.empty())
    return out; // the session's own target
  const routes::Route* r = routes::firstMatch(table_, req);
  if (!r) {
    if (!saidNoRoute_.exchange(true) && onLog_)
      onLog_("No route matched " + req.Method + " " + req.Path +
             ": answered 502 (later ones show in the log only)");
    out.answer = routes::noRouteMatched(req);
    return out;
  }
  out.name = r->name;
  if (const auto* f = std::get_if<routes::Forward>(&r->action)) {
    out.target = f->target;
    if (!f->stripPrefix.empty() || !f->addPrefix.empty())
      out.path = routes::rewritePath(*f, req.Path);
  } else {
    out.answer = routes::answerLocally(req, std::get<routes::Answer>(r->action));
  }
  return out;
}

ForwardResult Router::forward(const Context& ctx, const IncomingRequest& req) const {
  session::Route r = decide(req);
  ForwardResult result;
  if (r.answer) {
    result = std::move(*r.answer);
  } else {
    IncomingRequest sent = req;
    if (r.path)
      sent.Path = *r.path;
    result = forwarder::ForwardRaw(ctx, r.target.empty() ? target_ : r.target, std::move(sent),
                                   options_);
  }
  result.Route = r.name;
  return result;
}

} // namespace tarn::cli
