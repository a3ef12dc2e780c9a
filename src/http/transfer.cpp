// One transfer of either client: its libcurl callbacks, options and outcome, the parsed URL
// and the process's pool of lanes.
#include "http/detail.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/base.h"

namespace tarn::http {
namespace detail {
namespace {

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

/// A header line as libcurl hands it over, without its CRLF or LF.
std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  return line;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// Opens the transfer's sockets as libcurl would, keeping the reason when none can be had:
/// libcurl reports only that it could not connect, which would blame the target.
curl_socket_t onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0 && clientp)
    static_cast<Transfer*>(clientp)->socketErrno = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.empty())
    return len;
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (interim 1xx or a redirect hop): forget the previous block.
    t->resp.headers.clear();
    t->inHeaders = true;
    t->headersDone = false;
    t->lastStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        code = code * 10 + (line[i] - '0');
      t->lastStatus = code;
    }
    return len;
  }
  if (!t->inHeaders)
    return len; // trailers after a chunked body are not captured
  std::string_view content = trimOws(withoutLineEnd(line));
  if (content.empty() && (line == "\r\n" || line == "\n")) {
    t->inHeaders = false;
    const long st = t->lastStatus;
    const bool interim = st >= 100 && st < 200;
    const bool hop = t->req->maxRedirects > 0 && isFollowedRedirect(st) &&
                     hasHeader(t->resp.headers, "Location");
    if (!interim && !hop)
      t->headersDone = true;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp.headers.empty()) {
    // obsolete line folding: a continuation of the previous value
    auto& v = t->resp.headers.back().second;
    if (!content.empty()) {
      if (!v.empty())
        v += ' ';
      v.append(content);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return len;
  t->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trimOws(withoutLineEnd(line.substr(colon + 1)))));
  return len;
}

size_t onBodyData(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (len == 0)
    return 0;
  if (!t->req->readBody || t->lastStatus < t->req->readBodyFromStatus) {
    t->skippedBody = true;
    return 0; // any value other than len stops the transfer
  }
  auto& body = t->resp.body;
  if (body.empty()) {
    curl_off_t expected = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
        expected > 0)
      body.reserve(std::min<std::size_t>(static_cast<std::size_t>(expected), t->req->maxBodyBytes));
  }
  const size_t room = t->req->maxBodyBytes - body.size();
  if (len > room) {
    body.append(data, room);
    t->capped = true;
    return 0;
  }
  body.append(data, len);
  return len;
}

} // namespace

bool isLoopbackHostText(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (equalsIgnoreCase(host, "localhost") || host == "::1")
    return true;
  // 127.0.0.0/8 as a dotted quad
  if (host.substr(0, 4) != "127.")
    return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos)
      j = host.size();
    std::string_view p = host.substr(i, j - i);
    if (p.empty() || p.size() > 3 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(p)) > 255)
      return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

void clearCallPointers(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

thread_local LanePool::OwnLane LanePool::own_;

Result<UrlParts> parseUrl(const std::string& url) {
  UrlParts parts;
  parts.url.reset(curl_url());
  if (!parts.url)
    return Error{"out of memory"};
  // As libcurl would parse it, paths kept as given.
  CURLUcode rc = curl_url_set(parts.url.get(), CURLUPART_URL, url.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK)
    return Error{"parse " + quote(url) + ": " + curl_url_strerror(rc)};
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* s = nullptr;
    if (curl_url_get(parts.url.get(), part, &s, 0) == CURLUE_OK && s) {
      *out = s;
      curl_free(s);
    }
  }
  if (parts.scheme != "http" && parts.scheme != "https")
    return Error{"unsupported protocol scheme " + quote(parts.scheme)};
  if (parts.host.empty())
    return Error{"no host in request URL"};
  parts.loopback = isLoopbackHostText(parts.host);
  return parts;
}

/// Which pooled lane suits a URL: its text up to the end of the authority. Two spellings of
/// one origin only cost a connection each; libcurl decides the actual reuse.
std::string_view originOf(std::string_view url) {
  const std::string_view authority = urlAuthority(url);
  return url.substr(0, static_cast<std::size_t>(authority.data() + authority.size() - url.data()));
}

namespace {

std::string curlErrorText(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf[0] != '\0') {
    std::string_view detail = trimOws(withoutLineEnd(errbuf));
    if (detail != text) {
      text += ": ";
      text.append(detail);
    }
  }
  return text;
}

/// The request's header lines into the lane's buffers, and `list` pointed at them.
Status buildHeaderList(const Request& req, bool postMode, Lane& lane, curl_slist*& list) {
  std::string& text = lane.headerText;
  if (text.capacity() > kKeptHeaderBytes) { // one huge request does not stay with the lane
    std::string().swap(text);
    std::vector<curl_slist>().swap(lane.headerNodes);
  }
  text.clear();
  std::size_t lines = 0;
  auto add = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    text.append(a).append(b).append(c).push_back('\0');
    ++lines;
  };
  for (const auto& [name, value] : req.headers) {
    if (!isHttpToken(name))
      return Error{"invalid header field name " + quote(name)};
    if (!isHttpFieldValue(value))
      return Error{"invalid header field value for " + quote(name)};
    // "Name;" is libcurl's way to send a header with an empty value.
    if (value.empty())
      add(name, ";");
    else
      add(name, ": ", value);
  }
  // "Name:" removes a header libcurl would add by itself.
  if (!hasHeader(req.headers, "Accept"))
    add("Accept:");
  if (!hasHeader(req.headers, "Expect"))
    add("Expect:");
  if (postMode && !hasHeader(req.headers, "Content-Type"))
    add("Content-Type:");
  // Linked once the text is whole: it does not move any more.
  lane.headerNodes.resize(lines);
  char* line = text.data();
  for (std::size_t i = 0; i < lines; ++i) {
    lane.headerNodes[i].data = line;
    lane.headerNodes[i].next = i + 1 < lines ? &lane.headerNodes[i + 1] : nullptr;
    line += std::char_traits<char>::length(line) + 1;
  }
  list = lines > 0 ? lane.headerNodes.data() : nullptr;
  return Status::success();
}

} // namespace

Status configure(Lane& lane, Transfer& t, const Request& req, const UrlParts& parts) {
  CURL* h = t.easy;
  Shape shape;
  shape.method = req.method;
  shape.postMode = req.sendBody || req.declareZeroLength;
  shape.timeoutMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(
      0, std::min<std::chrono::milliseconds::rep>(req.timeout.count(),
                                                  std::numeric_limits<long>::max())));
  shape.maxRedirects = std::max(0L, req.maxRedirects);
  shape.noProxy = req.directForLoopback && parts.loopback;
  shape.verifyTls = req.verifyTls;
  shape.caFile = req.caFile;
  if (auto st = buildHeaderList(req, shape.postMode, lane, t.headerList); !st)
    return st;

  // Per call: what points into this call's memory.
  const std::string_view body = req.sendBody ? req.body : std::string_view();
  auto setPerCall = [&] {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_CURLU, parts.url.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headerList);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    if (shape.postMode) {
      // POSTFIELDS with an explicit size: libcurl sends from our memory, no copy.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    }
  };
  // A followed redirect may change the handle's own state: such requests start afresh.
  if (lane.shape && *lane.shape == shape && shape.maxRedirects == 0) {
    setPerCall();
    return Status::success();
  }

  curl_easy_reset(h);
  lane.shape.reset();
  if (CURLSH* share = LanePool::instance().share())
    curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // A proxy's answer to CONNECT is not the target's: keep it out of the header callback.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  if (shape.timeoutMs > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, shape.timeoutMs);
  if (shape.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, shape.maxRedirects);
  }
  if (shape.noProxy)
    curl_easy_setopt(h, CURLOPT_PROXY, ""); // "" disables every proxy, env ones included
  if (!shape.verifyTls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!shape.caFile.empty()) {
    // Only this bundle: the built-in directory of system roots would widen the trust.
    curl_easy_setopt(h, CURLOPT_CAINFO, shape.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  if (shape.postMode) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  setPerCall();
  lane.shape = std::move(shape);
  return Status::success();
}

Status checkRequest(const Request& req) {
  if (!isHttpToken(req.method))
    return Error{"invalid method " + quote(req.method)};
  if (const std::size_t head = requestHeadSize(req); head >= kMaxRequestHead)
    return Error{"request line and headers of " + std::to_string(head) +
                 " bytes exceed the limit of " + std::to_string(kMaxRequestHead)};
  return Status::success();
}

namespace {

bool requestSent(CURL* easy) {
  long sent = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
}

} // namespace

Result<Response> outcomeOf(Transfer& t, const std::string& cancelText) {
  std::string failure;
  if (t.aborted)
    failure = cancelText.empty() ? "request canceled" : cancelText;
  else if (!t.multiError.empty())
    failure = t.multiError;
  else if (t.code != CURLE_OK && (t.socketErrno == EMFILE || t.socketErrno == ENFILE))
    failure = std::string(kTooManyOpenFiles) + ": no descriptor left for a connection";
  else if (t.code == CURLE_WRITE_ERROR && (t.capped || t.skippedBody))
    failure.clear(); // we stopped reading on purpose
  else if (t.code == CURLE_OUT_OF_MEMORY && !t.headersDone && requestSent(t.easy))
    // libcurl reports a response header line longer than it accepts as out of memory.
    failure = "a response header line exceeds the limit of " +
              std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
  else if (t.code != CURLE_OK)
    failure = curlErrorText(t.code, t.errbuf);

  if (!t.headersDone)
    return Error{failure.empty() ? "no response" : failure};

  Response resp = std::move(t.resp);
  resp.status = t.lastStatus;
  resp.truncated = t.capped;
  resp.bodyError = std::move(failure);
  char* eff = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
    resp.effectiveUrl = eff;
  return resp;
}

} // namespace detail

bool isLoopbackHost(std::string_view host) {
  return detail::isLoopbackHostText(host);
}

std::size_t requestHeadSize(const Request& req) {
  // The whole URL stands in for the request target and the Host line; the slack covers the
  // protocol word, line ends, a Content-Length line and the blank line.
  std::size_t n = req.method.size() + req.url.size() + 64;
  for (const auto& [name, value] : req.headers)
    n += name.size() + value.size() + 4;
  return n;
}

} // namespace tarn::http
