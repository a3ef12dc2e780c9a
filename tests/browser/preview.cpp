// tarn-inspector-preview: the inspector on its own, without a relay.
//
//   tarn-inspector-preview [--port N] [--events FILE] [--generate N] [--no-meta]
//                          [--local-target URL] [--public-url URL] [--sign-replays SCHEME]
//
// Serves the inspector on 127.0.0.1 (port 0: the OS picks), prints "listening <port>",
// records the events of FILE (one JSON object per line, keys as in the snapshot) and N
// generated ones, then records every JSON line read from standard input, printing
// "recorded <id>" after each. A line may give a body as "requestBodyBase64" or
// "responseBodyBase64" instead, for bytes that JSON text cannot carry, and may carry
// "sentHeaders" and "headerEdits" as the event JSON does. Replays are
// forwarded to the local target (default http://localhost:3000); --public-url sets the
// metadata's public URL (default https://preview.tarn.test). A line "state <json>" is
// published as the session's state instead, answered by "published". A line may carry
// "signatureCheck" as the event JSON does; --sign-replays signs replays with SCHEME and the
// secret in PREVIEW_SIGNING_SECRET, as a session with --verify does. Ends at the end of
// standard input or on SIGINT/SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "forwarder/forwarder.h"
#include "inspector/inspector.h"
#include "signature/signature.h"

namespace json = boost::json;
using tarn::HeaderMap;
using tarn::inspector::CapturedEvent;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
  g_stop = 1;
}

std::string text(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t number(const json::object& o, const char* key, std::int64_t dflt) {
  auto* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<std::int64_t>() : dflt;
}

std::optional<HeaderMap> headers(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_object())
    return std::nullopt;
  HeaderMap m;
  for (const auto& kv : v->as_object())
    if (kv.value().is_string())
      m[std::string(kv.key())] = std::string(kv.value().as_string());
  return m;
}

std::vector<std::string> names(const json::object& o, const char* key) {
  std::vector<std::string> out;
  auto* v = o.if_contains(key);
  if (v && v->is_array())
    for (const auto& n : v->as_array())
      if (n.is_string())
        out.emplace_back(n.as_string());
  return out;
}

/// What the target was sent, when the line says the header options changed it.
std::shared_ptr<const tarn::SignatureCheck> signatureCheck(const json::object& o) {
  auto* c = o.if_contains("signatureCheck");
  if (!c || !c->is_object())
    return nullptr;
  const auto& co = c->as_object();
  tarn::SignatureCheck check;
  check.scheme = text(co, "scheme");
  check.outcome = text(co, "outcome");
  check.problem = text(co, "problem");
  check.detail = text(co, "detail");
  if (auto* age = co.if_contains("ageSeconds"); age && age->is_int64())
    check.ageSeconds = age->as_int64();
  check.checked = text(co, "checked");
  auto* re = co.if_contains("resigned");
  check.resigned = re && re->is_bool() && re->as_bool();
  return std::make_shared<const tarn::SignatureCheck>(std::move(check));
}

std::shared_ptr<const tarn::SentHeaders> sentHeaders(const json::object& o) {
  auto sent = headers(o, "sentHeaders");
  if (!sent)
    return nullptr;
  tarn::SentHeaders s;
  s.Headers = std::move(*sent);
  if (auto* e = o.if_contains("headerEdits"); e && e->is_object()) {
    s.Added = names(e->as_object(), "added");
    s.Rewritten = names(e->as_object(), "rewritten");
    s.Removed = names(e->as_object(), "removed");
  }
  return std::make_shared<const tarn::SentHeaders>(std::move(s));
}

/// The body under `key`, or under `key` + "Base64" as exact bytes.
bool body(const json::object& o, const std::string& key, std::string& out, std::string& err) {
  auto* v = o.if_contains(key + "Base64");
  if (!v || !v->is_string()) {
    out = text(o, key.c_str());
    return true;
  }
  auto d = tarn::base64::decodeLenient(std::string_view(v->as_string()));
  if (!d.ok) {
    err = key + "Base64: " + d.error;
    return false;
  }
  out = std::move(d.bytes);
  return true;
}

bool parseEvent(const std::string& line, CapturedEvent& ev, std::string& err) {
  json::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) {
    err = ec ? ec.message() : "not a JSON object";
    return false;
  }
  const auto& o = v.as_object();
  ev = {};
  ev.ID = text(o, "id");
  ev.Timestamp = text(o, "timestamp");
  if (ev.Timestamp.empty())
    ev.Timestamp = tarn::inspector::formatTimestamp(std::chrono::system_clock::now());
  ev.Method = text(o, "method");
  ev.Path = text(o, "path");
  ev.QueryString = text(o, "queryString");
  ev.SignatureStatus = text(o, "signatureStatus");
  ev.SourceID = text(o, "sourceId");
  ev.RequestHeaders = headers(o, "requestHeaders");
  std::string bytes;
  if (!body(o, "requestBody", bytes, err))
    return false;
  ev.RequestBody = std::move(bytes);
  ev.RequestBytes = number(o, "requestBytes", static_cast<std::int64_t>(ev.RequestBody.size()));
  ev.ResponseStatus = number(o, "responseStatus", 200);
  ev.ResponseHeaders = headers(o, "responseHeaders");
  if (!body(o, "responseBody", bytes, err))
    return false;
  ev.ResponseBody = std::move(bytes);
  ev.LatencyMs = number(o, "latencyMs", 0);
  ev.Error = text(o, "error");
  ev.ReplayOf = text(o, "replayOf");
  ev.Route = text(o, "route");
  ev.Session = text(o, "session");
  ev.ReceivedAt = text(o, "receivedAt");
  auto* cut = o.if_contains("responseTruncated");
  ev.ResponseTruncated = cut && cut->is_bool() && cut->as_bool();
  ev.Sent = sentHeaders(o);
  ev.Signature = signatureCheck(o);
  return true;
}

CapturedEvent generated(int i) {
  static const int statuses[] = {200, 201, 204, 404, 500, 502};
  static const char* methods[] = {"POST", "POST", "PUT", "GET", "DELETE", "PATCH"};
  CapturedEvent ev;
  ev.ID = "gen_" + std::to_string(i);
  ev.Timestamp = tarn::inspector::formatTimestamp(std::chrono::system_clock::now());
  ev.Method = methods[i % 6];
  ev.Path = "/webhooks/demo/" + std::to_string(i);
  ev.QueryString = i % 3 == 0 ? "attempt=" + std::to_string(i) : "";
  ev.SignatureStatus = i % 2 == 0 ? "valid" : "";
  ev.RequestHeaders = HeaderMap{{"content-type", "application/json"}, {"user-agent", "demo"}};
  ev.RequestBody =
      "{\"event\":\"demo." + std::to_string(i) + "\",\"amount\":" + std::to_string(i * 100) + "}";
  ev.RequestBytes = static_cast<std::int64_t>(ev.RequestBody.size());
  ev.ResponseStatus = statuses[i % 6];
  ev.ResponseHeaders = HeaderMap{{"content-type", "text/plain"}};
  ev.ResponseBody = ev.ResponseStatus == 204 ? "" : "handled";
  ev.LatencyMs = 3 + i % 40;
  return ev;
}

void recordLine(tarn::inspector::Server& srv, const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos)
    return;
  if (line.rfind("state ", 0) == 0) {
    srv.publishState(line.substr(6));
    std::printf("published\n");
    std::fflush(stdout);
    return;
  }
  CapturedEvent ev;
  std::string err;
  if (!parseEvent(line, ev, err)) {
    std::fprintf(stderr, "preview: skipped a line: %s\n", err.c_str());
    return;
  }
  std::string id = ev.ID;
  srv.Record(std::move(ev));
  std::printf("recorded %s\n", id.c_str());
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: tarn-inspector-preview [--port N] [--events FILE] [--generate N] "
                       "[--no-meta] [--local-target URL] [--public-url URL] "
                       "[--sign-replays SCHEME] [--meta-project FILE]\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  int port = 2019;
  int generate = 0;
  std::string eventsFile;
  bool withMeta = true;
  std::string localTarget = "http://localhost:3000";
  std::string publicUrl = "https://preview.tarn.test";
  std::string signScheme;
  std::string project; // set: the metadata of `tarn up`'s inspector instead of a session's
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--port" && (v = next()))
      port = std::atoi(v);
    else if (a == "--events" && (v = next()))
      eventsFile = v;
    else if (a == "--generate" && (v = next()))
      generate = std::atoi(v);
    else if (a == "--local-target" && (v = next()))
      localTarget = v;
    else if (a == "--public-url" && (v = next()))
      publicUrl = v;
    else if (a == "--sign-replays" && (v = next()))
      signScheme = v;
    else if (a == "--meta-project" && (v = next()))
      project = v;
    else if (a == "--no-meta")
      withMeta = false;
    else
      return usage();
  }

  std::optional<tarn::inspector::Meta> meta;
  if (!project.empty())
    meta = tarn::inspector::Meta{{"project", project}};
  else if (withMeta)
    meta = tarn::inspector::Meta{{"sessionId", "sess_preview"},
                                 {"publicUrl", publicUrl},
                                 {"pathUrl", "https://relay.tarn.test/t/preview"},
                                 {"localTarget", localTarget},
                                 {"transport", "grpc"}};
  // Replays go to the local target, as in a session; a test points it at a recorder.
  tarn::inspector::ServerOptions opts;
  // Signs a replay afresh (or keeps the original headers) and records the check, where a
  // scheme is given.
  std::function<void(tarn::IncomingRequest&, bool)> signReplay;
  if (!signScheme.empty()) {
    auto scheme = tarn::signature::parseScheme(signScheme);
    const char* text = std::getenv("PREVIEW_SIGNING_SECRET");
    auto secret = scheme.ok() && text ? tarn::signature::Secret::parse(*scheme, text)
                                      : tarn::Result<tarn::signature::Secret>(
                                            tarn::Error{"PREVIEW_SIGNING_SECRET is not set"});
    if (!scheme.ok() || !secret.ok()) {
      std::fprintf(stderr, "preview: --sign-replays: %s\n",
                   (scheme.ok() ? secret.error() : scheme.error()).text.c_str());
      return 2;
    }
    if (meta)
      (*meta)["signatureScheme"] = tarn::signature::schemeName(*scheme);
    signReplay = [s = *scheme, k = std::move(*secret)](tarn::IncomingRequest& req, bool fresh) {
      const auto now = std::chrono::system_clock::now();
      bool signedAfresh = false;
      if (fresh) {
        auto fresh_headers =
            tarn::signature::sign(req.RawBody, s, k, now, tarn::signature::messageId(req.Headers));
        if (fresh_headers.ok()) {
          req.Headers = tarn::signature::replaceHeaders(req.Headers, s, *fresh_headers);
          signedAfresh = true;
        }
      }
      auto check = tarn::signature::describe(s, tarn::signature::verify(req, s, k, now));
      check.resigned = signedAfresh;
      req.Signature = std::make_shared<const tarn::SignatureCheck>(std::move(check));
    };
  }
  auto replays = std::make_shared<tarn::forwarder::Forwarder>(tarn::Context::background());
  opts.replay = [replays, localTarget, signReplay](tarn::IncomingRequest req,
                                                   const tarn::inspector::ReplayAsk& ask,
                                                   tarn::inspector::ReplayDone done) {
    if (signReplay)
      signReplay(req, ask.freshSignature);
    replays->forward(localTarget, std::move(req), {}, std::move(done));
  };
  auto srv = tarn::inspector::Server::New(port, meta, std::move(opts));
  srv->Start();
  if (srv->port() == 0) {
    std::fprintf(stderr, "preview: could not listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening %d\n", srv->port());
  std::fflush(stdout);

  if (!eventsFile.empty()) {
    std::ifstream in(eventsFile);
    if (!in) {
      std::fprintf(stderr, "preview: cannot read %s\n", eventsFile.c_str());
      return 1;
    }
    for (std::string line; std::getline(in, line);)
      recordLine(*srv, line);
  }
  for (int i = 0; i < generate; ++i)
    srv->Record(generated(i));

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Polled so that a signal ends the program even while standard input stays open.
  std::string pending;
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    char buf[65536];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0)
      break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      recordLine(*srv, pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  (void)srv->Close(
      tarn::Context::withTimeout(tarn::Context::background(), std::chrono::seconds(2)));
  return 0;
}
