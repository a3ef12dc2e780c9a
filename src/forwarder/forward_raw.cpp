#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "forwarder/detail.h"

namespace tarn::forwarder {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalidPrefix = "invalid forward request: ";
constexpr std::string_view kUnreachablePrefix = "local target unreachable (";

/// Target without its trailing slashes + path (with a leading "/") + "?" + query, the path
/// and query with what a URL cannot carry raw escaped.
std::string joinUrl(std::string_view target, std::string_view path, std::string_view query) {
  std::string url(trimTrailingSlashes(target));
  if (path.empty() || path.front() != '/')
    url += '/';
  url += detail::escapeUrlText(path);
  if (!query.empty()) {
    if (query.front() == '?')
      query.remove_prefix(1);
    url += '?';
    url += detail::escapeUrlText(query);
  }
  return url;
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

/// The first "%" in `part` not followed by two hex digits, as the bad escape text; empty if none.
std::string badEscape(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%')
      continue;
    if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2]))
      return std::string(part.substr(i, 3));
    i += 2;
  }
  return {};
}

/// Rejects what makes the assembled text no URL at all: control bytes anywhere, and bad
/// percent escapes before the query and in the fragment. The query is passed on as captured.
Status checkUrl(const std::string& url) {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      return Error{"parse " + quote(url) + ": invalid control character in URL"};
  }
  std::string_view rest = url;
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view beforeQuery = rest.substr(0, rest.find('?'));
  for (std::string_view part : {beforeQuery, fragment})
    if (std::string bad = badEscape(part); !bad.empty())
      return Error{"parse " + quote(url) + ": invalid URL escape " + quote(bad)};
  return Status::success();
}

/// What goes on the wire: the fragment is never sent.
std::string withoutFragment(const std::string& url) {
  return url.substr(0, url.find('#'));
}

std::int64_t elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

ForwardResult failure(const std::string& requestId, Clock::time_point start, std::string body,
                      std::string error) {
  ForwardResult r;
  r.RequestID = requestId;
  r.StatusCode = 502;
  r.Headers = HeaderMap{{"content-type", "application/json"}};
  r.RawBody = std::move(body);
  r.LatencyMs = elapsedMs(start);
  r.Error = std::move(error);
  return r;
}

/// `s` as JSON string content (between the quotes), with the program's escapes.
void appendJsonText(std::string& out, std::string_view s) {
  std::string q = json::quoted(s);
  out.append(q, 1, q.size() - 2);
}

ForwardResult invalidRequest(const std::string& requestId, Clock::time_point start,
                             const std::string& error) {
  std::string body = "{\"error\":\"";
  appendJsonText(body, kInvalidPrefix);
  appendJsonText(body, error);
  body += "\"}";
  return failure(requestId, start, std::move(body), error);
}

ForwardResult unreachable(const std::string& requestId, Clock::time_point start,
                          const std::string& url, const std::string& error) {
  std::string body = "{\"error\":\"";
  appendJsonText(body, kUnreachablePrefix);
  appendJsonText(body, url);
  body += "): ";
  appendJsonText(body, error);
  body += "\"}";
  return failure(requestId, start, std::move(body), error);
}

ForwardResult outOfDescriptors(const std::string& requestId, Clock::time_point start,
                               const std::string& url, const std::string& error) {
  std::string body = "{\"error\":\"";
  appendJsonText(body, error);
  body += " (forwarding to ";
  appendJsonText(body, url);
  body += ")\"}";
  return failure(requestId, start, std::move(body), error);
}

} // namespace

ForwardResult ForwardRaw(const Context& ctx, const std::string& localTarget, IncomingRequest req) {
  return ForwardRaw(ctx, localTarget, std::move(req), ForwardOptions{});
}

namespace {

/// A forward ready to go out, or already answered (an unbuildable request).
struct Prepared {
  Clock::time_point start;
  std::string url;
  http::Request out; // its body views the request's
  std::shared_ptr<const SentHeaders> sent;
  std::optional<ForwardResult> answered;
};

Prepared prepare(const std::string& localTarget, const IncomingRequest& req,
                 const ForwardOptions& options) {
  Prepared p;
  p.start = Clock::now();
  p.url = joinUrl(localTarget, req.Path, req.QueryString);
  // Exact, case-sensitive: "get" or "Head" are other methods and do carry their body.
  const bool sendBody = !req.RawBody.empty() && req.Method != "GET" && req.Method != "HEAD";
  const std::string method = req.Method.empty() ? "GET" : req.Method;

  // Whatever the relay sent: a relay that does not keep to the limit gets the same answer on
  // every transport.
  if (req.RawBody.size() > kMaxRelayedBody) {
    p.answered =
        invalidRequest(req.RequestID, p.start,
                       "request body of " + std::to_string(req.RawBody.size()) +
                           " bytes exceeds the limit of " + std::to_string(kMaxRelayedBody));
    return p;
  }
  if (!isHttpToken(method)) {
    p.answered = invalidRequest(req.RequestID, p.start, "invalid method " + quote(method));
    return p;
  }
  if (auto st = checkUrl(p.url); !st) {
    p.answered = invalidRequest(req.RequestID, p.start, st.error().text);
    return p;
  }

  http::Request& out = p.out;
  out.method = method;
  out.url = withoutFragment(p.url);
  out.headers = detail::outgoingHeaders(req.Headers, options, http::urlAuthority(out.url), p.sent);
  if (const std::size_t head = http::requestHeadSize(out); head >= http::kMaxRequestHead) {
    p.answered = invalidRequest(req.RequestID, p.start,
                                "path, query and headers of " + std::to_string(head) +
                                    " bytes exceed the limit of " +
                                    std::to_string(http::kMaxRequestHead) + " for a request head");
    return p;
  }
  out.sendBody = sendBody;
  out.body = req.RawBody;
  out.declareZeroLength = !sendBody && (method == "POST" || method == "PUT" || method == "PATCH");
  out.timeout = options.timeout;
  out.maxRedirects = 0;
  out.maxBodyBytes = kMaxResponseBody;
  out.directForLoopback = true;
  out.verifyTls = !options.insecure;
  out.caFile = options.caFile;
  return p;
}

ForwardResult finish(Prepared& p, std::string requestId, Result<http::Response> resp) {
  if (!resp.ok()) {
    // Out of descriptors, the target was never tried: say so, and do not blame it.
    if (resp.error().text.starts_with(http::kTooManyOpenFiles))
      return outOfDescriptors(requestId, p.start, p.url, resp.error().text);
    return unreachable(requestId, p.start, p.url, resp.error().text);
  }

  ForwardResult r;
  r.RequestID = std::move(requestId);
  r.StatusCode = resp->status;
  HeaderMap headers;
  for (auto& [name, value] : resp->headers) {
    for (char& c : name) // in place: the response is ours to take apart
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    if (isHopByHop(name))
      continue;
    auto [it, fresh] = headers.try_emplace(std::move(name), std::move(value));
    if (!fresh) {
      it->second += ", ";
      it->second += value;
    }
  }
  r.Headers = std::move(headers);
  r.RawBody = std::move(resp->body);
  r.Truncated = resp->truncated;
  r.Sent = std::move(p.sent);
  // A body cut short by failure, time-out or cancellation is still the target's answer.
  r.LatencyMs = elapsedMs(p.start);
  return r;
}

} // namespace

ForwardResult ForwardRaw(const Context& ctx, const std::string& localTarget, IncomingRequest req,
                         const ForwardOptions& options) {
  Prepared p = prepare(localTarget, req, options);
  if (p.answered)
    return std::move(*p.answered);
  auto resp = http::perform(ctx, p.out);
  return finish(p, std::move(req.RequestID), std::move(resp));
}

namespace {

/// A forward on the loop, with what it owns until its completion.
struct AsyncForward {
  IncomingRequest req; // owns the body the outgoing request views
  Prepared p;
  ForwardDone done;
};

/// Hands `st` to the loop; false when the loop refused it, and then `st` is still whole.
bool submitForward(const Context& ctx, http::AsyncLoop& loop,
                   const std::shared_ptr<AsyncForward>& st) {
  if (st->p.answered) {
    // Answered on the loop's thread too: the caller's may be the one its send needs.
    return loop.post([st] {
      ForwardResult r = std::move(*st->p.answered);
      st->done(std::move(st->req), std::move(r));
    });
  }
  return loop.submit(ctx, std::move(st->p.out), [st](Result<http::Response> resp) {
    ForwardResult r = finish(st->p, st->req.RequestID, std::move(resp));
    st->done(std::move(st->req), std::move(r));
  });
}

std::shared_ptr<AsyncForward> prepareAsync(const std::string& localTarget, IncomingRequest req,
                                           const ForwardOptions& options, ForwardDone done) {
  auto st = std::make_shared<AsyncForward>();
  st->req = std::move(req);
  st->p = prepare(localTarget, st->req, options);
  st->done = std::move(done);
  return st;
}

} // namespace

bool forwardRawAsync(const Context& ctx, http::AsyncLoop& loop, const std::string& localTarget,
                     IncomingRequest req, const ForwardOptions& options, ForwardDone done) {
  return submitForward(ctx, loop,
                       prepareAsync(localTarget, std::move(req), options, std::move(done)));
}

} // namespace tarn::forwarder

namespace tarn::forwarder {

Forwarder::Forwarder(const Context& parent, std::chrono::milliseconds grace)
    : Forwarder(parent, nullptr, grace) {}

Forwarder::Forwarder(const Context& parent, io::ExecutorPtr executor,
                     std::chrono::milliseconds grace)
    : ctx_(Context::withCancel(parent)), grace_(grace) {
  auto loop = std::make_unique<http::AsyncLoop>(std::move(executor), http::AsyncLoop::Limits{});
  if (loop->usable())
    loop_ = std::move(loop);
}

Forwarder::~Forwarder() {
  stop();
}

void Forwarder::forward(const std::string& localTarget, IncomingRequest req,
                        const ForwardOptions& options, ForwardDone done) {
  forward(ctx_, localTarget, std::move(req), options, std::move(done));
}

void Forwarder::forward(const Context& ctx, const std::string& localTarget, IncomingRequest req,
                        const ForwardOptions& options, ForwardDone done) {
  auto st = prepareAsync(localTarget, std::move(req), options, std::move(done));
  if (loop_ && submitForward(ctx, *loop_, st))
    return;
  // Refused: the request and the completion are still there to answer with.
  const std::string url = withoutFragment(localTarget);
  ForwardResult r = loop_
                        ? unreachable(st->req.RequestID, Clock::now(), url, "the session is ending")
                        : outOfDescriptors(st->req.RequestID, Clock::now(), url,
                                           std::string(http::kTooManyOpenFiles) +
                                               ": no descriptor left for the forward loop");
  st->done(std::move(st->req), std::move(r));
}

void Forwarder::stop() {
  if (loop_)
    loop_->stop(grace_, [this] { ctx_.cancel(); });
  ctx_.cancel();
}

} // namespace tarn::forwarder
