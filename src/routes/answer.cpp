// Answers given without a local target: a route's own, and the one for no route at all.
#include <string>

#include "routes/routes.h"

namespace tarn::routes {

ForwardResult answerLocally(const IncomingRequest& req, const Answer& answer) {
  ForwardResult r;
  r.RequestID = req.RequestID;
  r.StatusCode = answer.status;
  r.Headers = HeaderMap{};
  if (!answer.body.empty())
    r.Headers->emplace("content-type", answer.contentType.empty() ? "text/plain; charset=utf-8"
                                                                  : answer.contentType);
  r.RawBody = answer.body;
  return r;
}

ForwardResult noRouteMatched(const IncomingRequest& req) {
  ForwardResult r;
  r.RequestID = req.RequestID;
  r.StatusCode = 502;
  r.Headers = HeaderMap{{"content-type", "application/json"}};
  // Same shape as the forwarder's own 502 bodies.
  r.RawBody = "{\"error\":\"" + std::string(kNoRouteMatched) + "\"}";
  r.Error = std::string(kNoRouteMatched);
  return r;
}

} // namespace tarn::routes
