#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/quote.h"

namespace tarn::http {
namespace {

constexpr char kShutDownText[] = "http client shut down";
// Idle easy handles kept for reuse; each holds a few buffers, nothing else.
constexpr std::size_t kMaxPooledHandles = 64;
// Idle connections the shared pool keeps open across all hosts.
constexpr long kMaxCachedConnections = 64;
// Fewer, larger reads for big bodies; all transfers share the one loop thread.
constexpr long kReceiveBufferBytes = 128 * 1024;
// Waiting callers, and the loop, poll without sleeping this long when few transfers run.
constexpr auto kSpinFor = std::chrono::microseconds(200);
constexpr int kSpinMaxInFlight = 2;

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c))
    return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// Field values may hold any byte but the controls (HTAB allowed): a CR or LF would let a
// value start a header or a request of its own.
bool isValidFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// One request in flight. Owned by the calling thread; the loop thread touches it only
/// between being handed it (Op::add) and completing `done`.
struct Transfer {
  std::uint64_t id = 0;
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
  bool aborted = false;     // removed by cancellation or shutdown
  bool shutDown = false;
  CURLcode code = CURLE_OK;
  std::promise<void> done;
};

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
  std::string_view content = trimOws(line);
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
                               std::string(trimOws(line.substr(colon + 1))));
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

/// The one event loop. Transfers are configured on the calling thread and handed over
/// through `ops_`; only the loop thread calls into the multi handle.
class Engine {
public:
  static Engine& instance() {
    static Engine e;
    return e;
  }

  CURL* takeHandle() {
    {
      std::lock_guard lk(mu_);
      if (!pool_.empty()) {
        CURL* h = pool_.back();
        pool_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void returnHandle(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lk(mu_);
      if (pool_.size() < kMaxPooledHandles && !stopping_) {
        pool_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  std::uint64_t nextId() { return next_id_.fetch_add(1) + 1; }
  int inFlight() const { return in_flight_.load(std::memory_order_relaxed); }

  /// False when the engine is shutting down; the transfer is then not taken.
  bool submit(Transfer* t) {
    {
      std::lock_guard lk(mu_);
      if (stopping_)
        return false;
      ops_.push_back(Op{t, t->id});
      ops_pending_.store(true, std::memory_order_relaxed);
    }
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    curl_multi_wakeup(multi_);
    return true;
  }

  /// Safe from any thread, at any time, also after the transfer has finished.
  void abort(std::uint64_t id) {
    {
      std::lock_guard lk(mu_);
      if (stopping_)
        return;
      ops_.push_back(Op{nullptr, id});
      ops_pending_.store(true, std::memory_order_relaxed);
    }
    curl_multi_wakeup(multi_);
  }

  ~Engine() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable())
      thread_.join();
    // Anything still queued or running is failed so no caller waits forever.
    for (auto& op : ops_)
      if (op.add)
        finishShutDown(op.add, false);
    for (auto& [id, t] : active_)
      finishShutDown(t, true);
    for (CURL* h : pool_)
      curl_easy_cleanup(h);
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

private:
  struct Op {
    Transfer* add; // non-null: start this transfer; null: abort `id`
    std::uint64_t id;
  };

  Engine() {
    curl_global_init(CURL_GLOBAL_ALL);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    thread_ = std::thread([this] { run(); });
  }

  // The last touch of `t` by the engine: its owner may destroy it right after.
  void complete(Transfer* t) {
    last_completion_ = std::chrono::steady_clock::now();
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    t->done.set_value();
  }

  void finishShutDown(Transfer* t, bool inMulti) {
    if (inMulti)
      curl_multi_remove_handle(multi_, t->easy);
    t->aborted = true;
    t->shutDown = true;
    complete(t);
  }

  void run() {
    std::deque<Op> batch;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_)
          return;
        batch.swap(ops_);
        ops_pending_.store(false, std::memory_order_relaxed);
      }
      for (auto& op : batch) {
        if (op.add) {
          if (curl_multi_add_handle(multi_, op.add->easy) != CURLM_OK) {
            op.add->code = CURLE_FAILED_INIT;
            complete(op.add);
            continue;
          }
          active_.emplace(op.id, op.add);
        } else if (auto it = active_.find(op.id); it != active_.end()) {
          Transfer* t = it->second;
          active_.erase(it);
          curl_multi_remove_handle(multi_, t->easy);
          t->aborted = true;
          complete(t);
        }
      }
      batch.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE)
          continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode result = msg->data.result;
        active_.erase(t->id);
        curl_multi_remove_handle(multi_, t->easy);
        t->code = result;
        complete(t);
      }
      waitForEvents();
    }
  }

  void waitForEvents() {
    // Under light load, poll without sleeping for a moment first: an answer from a local
    // target usually arrives within that time, and a thread that never went to sleep needs
    // no wake-up (costly on virtual machines).
    // The same just after a transfer ended: a busy caller's next request comes right away.
    const auto now = std::chrono::steady_clock::now();
    const bool recent = now - last_completion_ < kSpinFor;
    if ((!active_.empty() || recent) &&
        active_.size() <= static_cast<std::size_t>(kSpinMaxInFlight)) {
      const auto until = now + kSpinFor;
      do {
        int events = 0;
        curl_multi_poll(multi_, nullptr, 0, 0, &events);
        if (events > 0 || ops_pending_.load(std::memory_order_relaxed))
          return;
      } while (std::chrono::steady_clock::now() < until);
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<std::uint64_t> next_id_{0};
  std::atomic<int> in_flight_{0};        // submitted and not yet completed
  std::atomic<bool> ops_pending_{false}; // ops_ is not empty (a hint, read without mu_)
  std::mutex mu_;                        // guards ops_, pool_, stopping_
  std::deque<Op> ops_;
  std::vector<CURL*> pool_;
  bool stopping_ = false;
  // Loop thread only (and the destructor after the join).
  std::unordered_map<std::uint64_t, Transfer*> active_;
  std::chrono::steady_clock::time_point last_completion_{};
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

Result<UrlParts> parseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u)
    return Error{"out of memory"};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return Error{"parse " + quote(url) + ": " + curl_url_strerror(rc)};
  UrlParts parts;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* s = nullptr;
    if (curl_url_get(u.get(), part, &s, 0) == CURLUE_OK && s) {
      *out = s;
      curl_free(s);
    }
  }
  if (parts.scheme != "http" && parts.scheme != "https")
    return Error{"unsupported protocol scheme " + quote(parts.scheme)};
  if (parts.host.empty())
    return Error{"no host in request URL"};
  return parts;
}

std::string curlErrorText(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf[0] != '\0') {
    std::string_view detail = trimOws(errbuf);
    if (detail != text) {
      text += ": ";
      text.append(detail);
    }
  }
  return text;
}

Status buildHeaderList(const Request& req, bool postMode, curl_slist*& list) {
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next)
      return false;
    list = next;
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name))
      return Error{"invalid header field name " + quote(name)};
    if (!isValidFieldValue(value))
      return Error{"invalid header field value for " + quote(name)};
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value))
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

Status configure(Transfer& t, const Request& req, const UrlParts& parts) {
  CURL* h = t.easy;
  const bool postMode = req.sendBody || req.declareZeroLength;
  if (auto st = buildHeaderList(req, postMode, t.headerList); !st)
    return st;

  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // A proxy's answer to CONNECT is not the target's: keep it out of the header callback.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headerList);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, req.maxRedirects);
  }
  if (req.directForLoopback && isLoopbackHost(parts.host))
    curl_easy_setopt(h, CURLOPT_PROXY, ""); // "" disables every proxy, env ones included

  if (postMode) {
    const std::string_view body = req.sendBody ? req.body : std::string_view();
    // POSTFIELDS with an explicit size: libcurl sends from our memory, no copy.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    if (req.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return Status::Ok();
}

} // namespace

bool isLoopbackHost(std::string_view host) {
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

Result<Response> perform(const Context& ctx, const Request& req) {
  Engine& engine = Engine::instance(); // first: it runs libcurl's global init
  if (!isToken(req.method))
    return Error{"invalid method " + quote(req.method)};
  auto parts = parseUrl(req.url);
  if (!parts.ok())
    return parts.error();
  if (ctx.cancelled())
    return Error{ctx.err()};

  Transfer t;
  t.id = engine.nextId();
  t.req = &req;
  t.easy = engine.takeHandle();
  if (!t.easy)
    return Error{"out of memory"};
  struct Cleanup {
    Engine& engine;
    Transfer& t;
    ~Cleanup() {
      engine.returnHandle(t.easy);
      curl_slist_free_all(t.headerList);
    }
  } cleanup{engine, t};

  if (auto st = configure(t, req, *parts); !st)
    return st.error();

  auto finished = t.done.get_future();
  if (!engine.submit(&t))
    return Error{kShutDownText};
  {
    const std::uint64_t id = t.id;
    CancelRegistration reg = ctx.onCancel([&engine, id] { engine.abort(id); });
    // Under light load, waiting actively for a moment saves a thread wake-up on the way
    // back (a large share of a loopback round trip); under load it would only steal CPU
    // from the loop thread.
    if (engine.inFlight() <= kSpinMaxInFlight) {
      const auto spinUntil = std::chrono::steady_clock::now() + kSpinFor;
      while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < spinUntil)
        std::this_thread::yield();
    }
    finished.wait();
  } // the registration ends here, so the callback can no longer run

  std::string failure;
  if (t.shutDown)
    failure = kShutDownText;
  else if (t.aborted)
    failure = ctx.err().empty() ? "request canceled" : ctx.err();
  else if (t.code == CURLE_WRITE_ERROR && (t.capped || t.skippedBody))
    failure.clear(); // we stopped reading on purpose
  else if (t.code != CURLE_OK)
    failure = curlErrorText(t.code, t.errbuf);

  if (!t.headersDone)
    return Error{failure.empty() ? "no response" : failure};

  Response resp = std::move(t.resp);
  resp.status = t.lastStatus;
  resp.bodyError = std::move(failure);
  char* eff = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
    resp.effectiveUrl = eff;
  return resp;
}

} // namespace tarn::http
