#pragma once
// What the blocking client and the event loop share: one transfer's state and libcurl's
// callbacks, the parsed URL, a lane's handles and the process's pool of them.

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "http/http.h"

namespace tarn::http::detail {

// Idle lanes kept for reuse, with their connections; beyond this the least recently used
// one is closed. Each holds a receive buffer and a connection or two.
inline constexpr std::size_t kMaxIdleLanes = 64;
// A lane serves one request at a time; more than one cached connection only helps after a
// redirect to another host.
inline constexpr long kMaxConnectionsPerLane = 4;
// The header buffer a lane keeps between requests; a larger one goes after its request.
inline constexpr std::size_t kKeptHeaderBytes = 64 * 1024;
// Fewer, larger reads for big bodies.
inline constexpr long kReceiveBufferBytes = 128 * 1024;

/// One request in flight; libcurl's callbacks run on the thread that drives it.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr; // into the lane's headerNodes; not to be freed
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

bool isLoopbackHostText(std::string_view host);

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
  /// Its request's header lines, each ended by a NUL, and the list libcurl reads them
  /// through: kept from one request to the next, so a request the lane has room for
  /// allocates nothing for its headers.
  std::string headerText;
  std::vector<curl_slist> headerNodes;
};

/// Clears what a finished call pointed the handle at (its error buffer, header list and
/// Transfer), so nothing refers to memory that goes with the call.
void clearCallPointers(CURL* easy);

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

Result<UrlParts> parseUrl(const std::string& url);
/// The scheme and authority of `url`: what a lane's connections are kept for.
std::string_view originOf(std::string_view url);
/// Points the lane's easy handle at `req`, with `t` to collect the answer.
Status configure(Lane& lane, Transfer& t, const Request& req, const UrlParts& parts);
/// What libcurl could not send as asked: a method that is no token, a head past its buffer.
Status checkRequest(const Request& req);
/// The outcome of a finished (or abandoned) transfer; `cancelText` names a cancellation.
Result<Response> outcomeOf(Transfer& t, const std::string& cancelText);

} // namespace tarn::http::detail
