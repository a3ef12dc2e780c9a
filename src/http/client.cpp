#include "http/http.h"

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
namespace {

// Idle lanes kept for reuse, with their connections; beyond this the least recently used
// one is closed. Each holds a receive buffer and a connection or two.
constexpr std::size_t kMaxIdleLanes = 64;
// A lane serves one request at a time; more than one cached connection only helps after a
// redirect to another host.
constexpr long kMaxConnectionsPerLane = 4;
// Fewer, larger reads for big bodies.
constexpr long kReceiveBufferBytes = 128 * 1024;
// Upper bound of one wait for socket activity; cancellation wakes the wait at once.
constexpr int kPollMs = 1000;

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

/// One request in flight, on the calling thread's stack; libcurl's callbacks run on that
/// thread too, inside curl_multi_perform.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  const Request* req = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Response resp;
  long lastStatus = 0;
  bool inHeaders = false;
  bool headersDone = false; // the final response's header block is complete
  bool capped = false;      // body reached maxBodyBytes; the rest is left unread
  bool skippedBody = false; // readBody == false and a body began
  bool aborted = false;     // stopped by cancellation
  CURLcode code = CURLE_OK;
  std::string multiError; // the multi handle itself failed
  int socketErrno = 0;    // why the last socket for this transfer could not be opened
};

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

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

struct UrlParts {
  UrlHandle url{nullptr, &curl_url_cleanup}; // handed to libcurl, which then parses nothing
  std::string scheme;
  std::string host;
  bool loopback = false; // isLoopbackHost(host)
};

/// The options of a request that do not change from one call to the next of the same kind.
/// A lane whose easy handle already carries them sets only the per-call ones again.
struct Shape {
  std::string method;
  bool postMode = false;
  long timeoutMs = 0;
  long maxRedirects = 0;
  bool noProxy = false;
  bool verifyTls = true;
  std::string caFile;
  bool operator==(const Shape&) const = default;
};

/// A multi handle with its one easy handle, driven by whichever thread performs a request
/// on it. Its multi keeps the connections it opened, so a lane taken again for the same
/// origin finds its connection alive. Used by one thread at a time; only `cancel` and
/// curl_multi_wakeup on `multi` are touched from others.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;         // originOf() of its last request's URL
  std::optional<Shape> shape; // what `easy` is configured for; none: freshly reset
  std::string urlText;        // the URL `url` holds, parsed; empty: none yet
  UrlParts url;
  std::atomic<bool> cancel{false}; // set by a cancel callback on any thread
};

/// Clears what a finished call pointed the handle at (its error buffer, header list and
/// Transfer), so nothing refers to memory that goes with the call.
void clearCallPointers(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

/// The idle lanes of the process. One connection cache shared by concurrent threads is not
/// supported by libcurl, so each lane owns its cache, and a lane is handed to a caller for
/// the same origin as its last request. DNS answers and TLS sessions are shared by all.
class LanePool {
public:
  static LanePool& instance() {
    // Never destroyed: a request may still run on a detached thread while the process exits.
    static LanePool* pool = new LanePool;
    return *pool;
  }

  /// The most recently used idle lane for `origin`, else a new one; nullptr when out of memory.
  Lane* take(std::string_view origin) {
    // A thread's own last lane first: a busy caller then never touches the shared list.
    if (Lane* mine = own_.lane; mine && mine->origin == origin) {
      own_.lane = nullptr;
      return mine;
    }
    {
      MutexLock lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          Lane* lane = *it;
          idle_.erase(std::next(it).base());
          return lane;
        }
      }
    }
    auto lane = std::make_unique<Lane>();
    lane->multi = curl_multi_init();
    lane->easy = curl_easy_init();
    if (!lane->multi || !lane->easy) {
      destroy(lane.release());
      return nullptr;
    }
    curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, kMaxConnectionsPerLane);
    lane->origin = origin;
    return lane.release();
  }

  void give(Lane* lane) {
    // The per-call pointers are set again before the next transfer; clear what refers to
    // the caller's stack.
    clearCallPointers(lane->easy);
    curl_easy_setopt(lane->easy, CURLOPT_CURLU, nullptr);
    // The thread keeps its latest lane; one it held before goes to the shared list.
    std::swap(lane, own_.lane);
    if (lane)
      park(lane);
  }

  CURLSH* share() const { return share_; }

  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

private:
  /// The one lane a thread keeps between its requests; handed back when the thread ends.
  struct OwnLane {
    Lane* lane = nullptr;
    ~OwnLane() {
      if (lane)
        LanePool::instance().park(lane);
    }
  };
  static thread_local OwnLane own_;

  void park(Lane* lane) {
    Lane* evicted = nullptr;
    {
      MutexLock lock(mu_);
      idle_.push_back(lane);
      if (idle_.size() > kMaxIdleLanes) {
        evicted = idle_.front(); // the least recently used, with its connections
        idle_.erase(idle_.begin());
      }
    }
    if (evicted)
      destroy(evicted);
  }

  LanePool() {
    curl_global_init(CURL_GLOBAL_ALL);
    share_ = curl_share_init();
    if (share_) {
      // The lock callbacks go in before anything is shared.
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &lockShared);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlockShared);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  static void destroy(Lane* lane) {
    if (lane->easy)
      curl_easy_cleanup(lane->easy);
    if (lane->multi)
      curl_multi_cleanup(lane->multi); // closes the lane's cached connections
    delete lane;
  }

  static std::mutex* lockFor(curl_lock_data data, void* userptr) {
    auto* self = static_cast<LanePool*>(userptr);
    const auto i = static_cast<std::size_t>(data);
    return i < self->shareLocks_.size() ? &self->shareLocks_[i] : &self->shareLocks_[0];
  }
  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    lockFor(data, userptr)->lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* userptr) {
    lockFor(data, userptr)->unlock();
  }

  CURLSH* share_ = nullptr;
  // One per kind of shared data. Plain std::mutex, outside the analysis: libcurl takes and
  // releases them through two separate callbacks, and what they guard lives inside libcurl.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  Mutex mu_;
  std::vector<Lane*> idle_ TARN_GUARDED_BY(mu_); // least recently used first
};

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

Status buildHeaderList(const Request& req, bool postMode, curl_slist*& list) {
  auto add = [&](const char* line) {
    curl_slist* next = curl_slist_append(list, line); // copies the line
    if (!next)
      return false;
    list = next;
    return true;
  };
  std::string line;
  for (const auto& [name, value] : req.headers) {
    if (!isHttpToken(name))
      return Error{"invalid header field name " + quote(name)};
    if (!isHttpFieldValue(value))
      return Error{"invalid header field value for " + quote(name)};
    // "Name;" is libcurl's way to send a header with an empty value.
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    if (!add(line.c_str()))
      return Error{"out of memory"};
  }
  // "Name:" removes a header libcurl would add by itself.
  if (!hasHeader(req.headers, "Accept") && !add("Accept:"))
    return Error{"out of memory"};
  if (!hasHeader(req.headers, "Expect") && !add("Expect:"))
    return Error{"out of memory"};
  if (postMode && !hasHeader(req.headers, "Content-Type") && !add("Content-Type:"))
    return Error{"out of memory"};
  return Status::Ok();
}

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
  if (auto st = buildHeaderList(req, shape.postMode, t.headerList); !st)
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
    return Status::Ok();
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
  return Status::Ok();
}

/// What libcurl could not send as asked: a method that is no token, a head past its buffer.
Status checkRequest(const Request& req) {
  if (!isHttpToken(req.method))
    return Error{"invalid method " + quote(req.method)};
  if (const std::size_t head = requestHeadSize(req); head >= kMaxRequestHead)
    return Error{"request line and headers of " + std::to_string(head) +
                 " bytes exceed the limit of " + std::to_string(kMaxRequestHead)};
  return Status::Ok();
}

bool requestSent(CURL* easy) {
  long sent = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
}

/// The outcome of a finished (or abandoned) transfer; `cancelText` names a cancellation.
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

} // namespace

bool isLoopbackHost(std::string_view host) {
  return isLoopbackHostText(host);
}

std::size_t requestHeadSize(const Request& req) {
  // The whole URL stands in for the request target and the Host line; the slack covers the
  // protocol word, line ends, a Content-Length line and the blank line.
  std::size_t n = req.method.size() + req.url.size() + 64;
  for (const auto& [name, value] : req.headers)
    n += name.size() + value.size() + 4;
  return n;
}

Result<Response> perform(const Context& ctx, const Request& req) {
  LanePool& pool = LanePool::instance(); // first: it runs libcurl's global init
  if (auto st = checkRequest(req); !st)
    return st.error();

  errno = 0;
  Lane* lane = pool.take(originOf(req.url));
  if (!lane) // a new handle needs descriptors for its wake-up pair
    return Error{errno == EMFILE || errno == ENFILE
                     ? std::string(kTooManyOpenFiles) + ": no descriptor left for a connection"
                     : std::string("out of memory")};
  lane->cancel.store(false);
  Transfer t;
  t.req = &req;
  t.easy = lane->easy;
  struct Cleanup {
    LanePool& pool;
    Lane* lane;
    Transfer& t;
    ~Cleanup() {
      pool.give(lane);
      curl_slist_free_all(t.headerList);
    }
  } cleanup{pool, lane, t};

  // Webhooks to one target often repeat their URL: the lane keeps the last one parsed.
  if (lane->url.url == nullptr || lane->urlText != req.url) {
    auto parts = parseUrl(req.url);
    if (!parts.ok())
      return parts.error();
    lane->url = std::move(*parts);
    lane->urlText = req.url;
  }
  if (ctx.cancelled())
    return Error{ctx.err()};
  if (auto st = configure(*lane, t, req, lane->url); !st)
    return st.error();

  // This thread drives the transfer itself: no hand-off to another thread and back. A
  // cancel only raises the flag and interrupts the wait; the loop below does the rest.
  if (CURLMcode mc = curl_multi_add_handle(lane->multi, lane->easy); mc != CURLM_OK)
    return Error{curl_multi_strerror(mc)};
  {
    CancelRegistration reg = ctx.onCancel([lane] {
      lane->cancel.store(true);
      curl_multi_wakeup(lane->multi);
    });
    for (;;) {
      if (lane->cancel.load()) {
        t.aborted = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(lane->multi, &running);
      if (mc != CURLM_OK) {
        t.multiError = curl_multi_strerror(mc);
        break;
      }
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(lane->multi, &left);
      if (msg && msg->msg == CURLMSG_DONE) {
        t.code = msg->data.result;
        break;
      }
      if (lane->cancel.load()) {
        t.aborted = true;
        break;
      }
      mc = curl_multi_poll(lane->multi, nullptr, 0, kPollMs, nullptr);
      if (mc != CURLM_OK) {
        t.multiError = curl_multi_strerror(mc);
        break;
      }
    }
  } // the registration ends here, so the callback no longer touches the lane
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(lane->multi, lane->easy);

  return outcomeOf(t, ctx.err());
}

namespace {

// The shared cache holds the connections of every transfer the loop runs; kept above the
// usual concurrency so a burst does not close what the next one reuses.
constexpr long kLoopMaxConnections = 512;
constexpr int kLoopEvents = 128;
// Upper bound of one wait of the loop; a submission, a cancel or a stop wakes it at once.
constexpr int kLoopPollMs = 1000;

std::string cancelTextOf(const Context& ctx) {
  return ctx.cancelled() ? ctx.err() : std::string("request canceled");
}

/// Accepted work that has not started: a transfer, or a posted function (`task`).
struct Pending {
  Context ctx = Context::Background();
  Request req;
  AsyncLoop::Done done;
  std::function<void()> task;
  CancelRegistration cancelReg;
};

/// One reusable transfer of the loop: its easy handle keeps its options between requests.
struct LoopSlot {
  Lane lane; // easy, shape and parsed-URL cache; lane.multi is unused
  Transfer t;
  Request req;
  AsyncLoop::Done done;
  Context ctx = Context::Background();
  CancelRegistration cancelReg;
  std::uint64_t id = 0;
};

} // namespace

struct AsyncLoop::Impl {
  const Limits limits;
  CURLM* multi = nullptr;
  int epollFd = -1;
  int wakeFd = -1;

  // Loop thread only.
  bool timerArmed = false;
  std::chrono::steady_clock::time_point timerDue;
  std::vector<std::unique_ptr<LoopSlot>> slots; // every slot ever made
  std::vector<LoopSlot*> idle;
  std::unordered_map<std::uint64_t, LoopSlot*> running;
  std::map<std::uint64_t, Pending> waiting; // ids grow with arrival: begin() came first

  mutable Mutex mu;
  CondVar drained; // `accepted` reached zero
  std::vector<std::pair<std::uint64_t, Pending>> incoming TARN_GUARDED_BY(mu);
  std::vector<std::uint64_t> cancels TARN_GUARDED_BY(mu);
  std::uint64_t nextId TARN_GUARDED_BY(mu) = 0;
  std::size_t accepted TARN_GUARDED_BY(mu) = 0; // whose completion has not run yet
  std::size_t inFlight TARN_GUARDED_BY(mu) = 0;
  std::size_t waitingCount TARN_GUARDED_BY(mu) = 0;
  bool refusing TARN_GUARDED_BY(mu) = false; // stop has begun
  bool ending TARN_GUARDED_BY(mu) = false;   // the grace is over: end all and leave
  Mutex stopMu; // held by the thread that stops and joins; never by the loop
  std::thread thread TARN_GUARDED_BY(stopMu);
  std::thread::id loopId; // set before anything is submitted

  explicit Impl(Limits l)
      : limits(Limits{std::clamp<std::size_t>(l.maxInFlight, 1, descriptorShares().forwards)}) {}

  void wake() {
    if (wakeFd < 0)
      return;
    const std::uint64_t one = 1;
    (void)::write(wakeFd, &one, sizeof one);
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epollFd, EPOLL_CTL_DEL, s, nullptr); // may already be closed
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (socketp) {
      if (epoll_ctl(self->epollFd, EPOLL_CTL_MOD, s, &ev) == 0 || errno != ENOENT)
        return 0;
    }
    if (epoll_ctl(self->epollFd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST)
      epoll_ctl(self->epollFd, EPOLL_CTL_MOD, s, &ev);
    curl_multi_assign(self->multi, s, self);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeoutMs < 0) {
      self->timerArmed = false;
    } else {
      self->timerArmed = true;
      self->timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  /// Runs one completion, then counts it; the count is what stop() waits for.
  void complete(AsyncLoop::Done done, Result<Response> outcome) {
    publish(); // the counts are right when the completion looks
    done(std::move(outcome));
    done = nullptr; // what it holds goes before the count says it ended
    countDone();
  }
  void countDone() {
    MutexLock lk(mu);
    if (--accepted == 0)
      drained.notifyAll();
  }

  /// Takes what was submitted: posted functions run, transfers join the queue.
  void takeIncoming() {
    std::vector<std::pair<std::uint64_t, Pending>> batch;
    {
      MutexLock lk(mu);
      batch.swap(incoming);
    }
    for (auto& [id, p] : batch) {
      if (p.task) {
        p.task();
        p.task = nullptr;
        countDone();
        continue;
      }
      // Registered here, not by the submitter: a context already cancelled calls back at
      // once, and only this thread may see the queue.
      p.cancelReg = p.ctx.onCancel([this, id = id] {
        {
          MutexLock lk(mu);
          cancels.push_back(id);
        }
        wake();
      });
      waiting.emplace(id, std::move(p));
    }
  }

  /// Starts waiting transfers, oldest first, while there is room.
  void fill() {
    while (!waiting.empty() && running.size() < limits.maxInFlight) {
      auto node = waiting.extract(waiting.begin());
      start(node.key(), std::move(node.mapped()));
    }
    publish();
  }

  void publish() {
    MutexLock lk(mu);
    inFlight = running.size();
    waitingCount = waiting.size();
  }

  void start(std::uint64_t id, Pending p) {
    const Request& req = p.req;
    if (p.ctx.cancelled())
      return endPending(p, Error{p.ctx.err()});
    if (auto st = checkRequest(req); !st)
      return endPending(p, st.error());
    LoopSlot* slot = nullptr;
    if (!idle.empty()) {
      slot = idle.back();
      idle.pop_back();
    } else {
      auto fresh = std::make_unique<LoopSlot>();
      fresh->lane.easy = curl_easy_init();
      if (!fresh->lane.easy)
        return endPending(p, Error{"out of memory"});
      slot = fresh.get();
      slots.push_back(std::move(fresh));
    }
    slot->id = id;
    slot->req = std::move(p.req);
    slot->done = std::move(p.done);
    slot->ctx = std::move(p.ctx);
    slot->cancelReg = std::move(p.cancelReg);
    slot->t = Transfer{};
    slot->t.req = &slot->req;
    slot->t.easy = slot->lane.easy;
    Lane& lane = slot->lane;
    if (lane.url.url == nullptr || lane.urlText != slot->req.url) {
      auto parts = parseUrl(slot->req.url);
      if (!parts.ok())
        return release(slot, parts.error());
      lane.url = std::move(*parts);
      lane.urlText = slot->req.url;
    }
    if (auto st = configure(lane, slot->t, slot->req, lane.url); !st)
      return release(slot, st.error());
    curl_easy_setopt(lane.easy, CURLOPT_PRIVATE, slot);
    if (CURLMcode mc = curl_multi_add_handle(multi, lane.easy); mc != CURLM_OK)
      return release(slot, Error{curl_multi_strerror(mc)});
    running.emplace(id, slot);
  }

  void endPending(Pending& p, Result<Response> outcome) {
    p.cancelReg.reset(); // waits for a cancel callback running elsewhere; `mu` is not held
    complete(std::move(p.done), std::move(outcome));
  }

  /// Hands the outcome to the slot's caller and makes the slot reusable.
  void release(LoopSlot* slot, Result<Response> outcome) {
    running.erase(slot->id);
    slot->cancelReg.reset();
    curl_slist_free_all(slot->t.headerList);
    slot->t.headerList = nullptr;
    Done done = std::move(slot->done);
    slot->done = nullptr;
    slot->ctx = Context::Background();
    slot->req.body = {}; // views the caller's memory, which may go with `done`
    clearCallPointers(slot->lane.easy);
    curl_easy_setopt(slot->lane.easy, CURLOPT_PRIVATE, nullptr);
    idle.push_back(slot);
    complete(std::move(done), std::move(outcome));
  }

  /// Ends a running transfer as cancelled: removing it closes its connection.
  void abort(LoopSlot* slot) {
    curl_multi_remove_handle(multi, slot->lane.easy);
    slot->t.aborted = true;
    auto outcome = outcomeOf(slot->t, cancelTextOf(slot->ctx));
    release(slot, std::move(outcome));
  }

  void takeCancels() {
    std::vector<std::uint64_t> ids;
    {
      MutexLock lk(mu);
      ids.swap(cancels);
    }
    for (std::uint64_t id : ids) {
      if (auto it = running.find(id); it != running.end()) {
        abort(it->second);
      } else if (auto w = waiting.find(id); w != waiting.end()) {
        Pending p = std::move(w->second);
        waiting.erase(w);
        endPending(p, Error{cancelTextOf(p.ctx)});
      } // else: already completed
    }
  }

  void endWaiting() {
    while (!waiting.empty()) {
      Pending p = std::move(waiting.begin()->second);
      waiting.erase(waiting.begin());
      endPending(p, Error{cancelTextOf(p.ctx)});
    }
  }

  void finishDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE)
        continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto* slot = reinterpret_cast<LoopSlot*>(priv);
      curl_multi_remove_handle(multi, easy); // a finished transfer's connection stays cached
      if (!slot)
        continue;
      slot->t.code = code;
      auto outcome = outcomeOf(slot->t, cancelTextOf(slot->ctx));
      release(slot, std::move(outcome));
    }
  }

  void run() {
    epoll_event events[kLoopEvents];
    int stillRunning = 0;
    for (;;) {
      bool refuse = false, end = false;
      {
        MutexLock lk(mu);
        refuse = refusing;
        end = ending;
      }
      takeIncoming();
      takeCancels();
      if (refuse)
        endWaiting(); // what has not started is not started any more
      if (end) {
        while (!running.empty())
          abort(running.begin()->second);
        takeIncoming(); // posted before the stop began
        endWaiting();
        return;
      }
      fill();

      int waitMs = kLoopPollMs;
      if (timerArmed) {
        const auto left = timerDue - std::chrono::steady_clock::now();
        waitMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, kLoopPollMs));
      }
      const int n = epoll_wait(epollFd, events, kLoopEvents, waitMs);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeFd) {
          std::uint64_t count = 0;
          (void)::read(wakeFd, &count, sizeof count);
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN)
          flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT)
          flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP))
          flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, flags, &stillRunning);
      }
      if (timerArmed && std::chrono::steady_clock::now() >= timerDue) {
        timerArmed = false;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
      }
      finishDone();
    }
  }

  bool accept(Pending p) {
    {
      MutexLock lk(mu);
      if (refusing)
        return false;
      ++accepted;
      incoming.emplace_back(nextId++, std::move(p));
      if (incoming.size() > 1)
        return true; // a wake for the first one is on its way
    }
    wake();
    return true;
  }
};

AsyncLoop::AsyncLoop() : AsyncLoop(Limits{}) {}

AsyncLoop::AsyncLoop(Limits limits) : impl_(std::make_unique<Impl>(limits)) {
  (void)LanePool::instance(); // libcurl's global init and the shared DNS/TLS caches
  Impl& m = *impl_;
  m.multi = curl_multi_init();
  m.epollFd = epoll_create1(EPOLL_CLOEXEC);
  m.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!m.multi || m.epollFd < 0 || m.wakeFd < 0) {
    MutexLock lk(m.mu);
    m.refusing = true; // no thread: usable() says so and submit refuses
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = m.wakeFd;
  epoll_ctl(m.epollFd, EPOLL_CTL_ADD, m.wakeFd, &ev);
  curl_multi_setopt(m.multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(m.multi, CURLMOPT_SOCKETDATA, &m);
  curl_multi_setopt(m.multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(m.multi, CURLMOPT_TIMERDATA, &m);
  // Never more connections kept than transfers may run: the open-file share is for both.
  curl_multi_setopt(m.multi, CURLMOPT_MAXCONNECTS,
                    std::min<long>(kLoopMaxConnections, static_cast<long>(m.limits.maxInFlight)));
  MutexLock lk(m.stopMu);
  try {
    m.thread = std::thread([&m] {
      nameThisThread("tarn-forward");
      m.run();
    });
  } catch (const std::system_error&) {
    MutexLock refuse(m.mu);
    m.refusing = true;
    return;
  }
  m.loopId = m.thread.get_id();
}

AsyncLoop::~AsyncLoop() {
  stop();
  Impl& m = *impl_;
  {
    MutexLock lk(m.stopMu);
    if (m.thread.joinable())
      m.thread.join(); // stopped from a completion: its thread ends by itself
  }
  for (auto& slot : m.slots)
    curl_easy_cleanup(slot->lane.easy); // none is added any more
  if (m.multi)
    curl_multi_cleanup(m.multi);
  if (m.epollFd >= 0)
    ::close(m.epollFd);
  if (m.wakeFd >= 0)
    ::close(m.wakeFd);
}

bool AsyncLoop::usable() const {
  return impl_->loopId != std::thread::id(); // set once, when the thread started
}

bool AsyncLoop::submit(const Context& ctx, Request req, Done done) {
  Pending p;
  p.ctx = ctx;
  p.req = std::move(req);
  p.done = std::move(done);
  return impl_->accept(std::move(p));
}

bool AsyncLoop::post(std::function<void()> fn) {
  Pending p;
  p.task = std::move(fn);
  return impl_->accept(std::move(p));
}

void AsyncLoop::stop(std::chrono::milliseconds grace, const std::function<void()>& pastGrace) {
  Impl& m = *impl_;
  {
    MutexLock lk(m.mu);
    m.refusing = true;
    if (std::this_thread::get_id() == m.loopId)
      m.ending = true; // from a completion: the loop ends once it returns
  }
  m.wake();
  if (std::this_thread::get_id() == m.loopId)
    return;
  MutexLock stopLk(m.stopMu); // a second caller waits for the first one's join
  if (!m.thread.joinable())
    return;
  bool left = false;
  {
    MutexLock lk(m.mu);
    left = !m.drained.waitFor(lk, grace, [&]() TARN_REQUIRES(m.mu) { return m.accepted == 0; });
  }
  if (left && pastGrace)
    pastGrace();
  {
    MutexLock lk(m.mu);
    m.ending = true;
  }
  m.wake();
  m.thread.join();
}

AsyncLoop::Stats AsyncLoop::stats() const {
  MutexLock lk(impl_->mu);
  return Stats{impl_->inFlight, impl_->waitingCount};
}

} // namespace tarn::http
