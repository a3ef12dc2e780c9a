#include "cli/credentials.h"

#include "http/http.h"

namespace tarn::cli {

Status verifyAPIKey(const std::string& serverURL, const std::string& apiKey,
                    std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "GET";
  req.url = serverURL + "/api/v1/tunnels/sessions?limit=1";
  req.headers.emplace_back("Authorization", "Bearer " + apiKey);
  req.timeout = timeout;
  req.maxRedirects = 10;
  req.maxBodyBytes = 512;       // only an error status's body is shown, and only this much
  req.readBodyFromStatus = 400; // a success is judged by its status alone

  auto res = http::perform(Context::background(), req);
  if (!res)
    return Error{"GET " + req.url + ": " + res.error().text};
  const long code = res->status;
  if (code == 401 || code == 403)
    return Error{"invalid or unauthorized API key (HTTP " + std::to_string(code) + ")"};
  if (code < 400)
    return {};
  return Error{"server returned HTTP " + std::to_string(code) + ": " +
               std::string(trimSpace(res->body))};
}

} // namespace tarn::cli
