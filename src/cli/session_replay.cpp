#include <utility>

#include "cli/session_format.h"
#include "cli/session_shared.h"
#include "cli/signing.h"

namespace tarn::cli {

void replayInSession(const std::shared_ptr<SessionShared>& sh, IncomingRequest req, bool fresh,
                     inspector::ReplayDone done) {
  session::Route route = sh->router.decide(req);
  prepareReplay(sh->router.table(), sh->params.verify, sh->params.routeVerify, req, fresh, route);
  auto finish = [sh, done = std::move(done), name = route.name](IncomingRequest asked,
                                                                ForwardResult result) {
    result.Route = name;
    sh->log->request(asked, result, LogKind::Replay);
    done(std::move(asked), std::move(result));
  };
  if (route.answer || !sh->forwarder) {
    ForwardResult answer;
    if (route.answer) {
      answer = std::move(*route.answer);
    } else {
      answer.StatusCode = 502;
      answer.Headers = HeaderMap{};
      answer.Error = "replays are not available";
    }
    answer.RequestID = req.RequestID;
    finish(std::move(req), std::move(answer));
    return;
  }
  IncomingRequest sent = req;
  if (route.path)
    sent.Path = *route.path;
  const std::string& target = route.target.empty() ? sh->router.target() : route.target;
  sh->forwarder->forward(target, std::move(sent), sh->router.options(),
                         [finish = std::move(finish),
                          asked = std::move(req)](IncomingRequest, ForwardResult result) mutable {
                           finish(std::move(asked), std::move(result));
                         });
}

} // namespace tarn::cli
