// The blocking client: one request driven to its end on the calling thread, on a pooled lane.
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
using namespace detail;
namespace {

// Upper bound of one wait for socket activity; cancellation wakes the wait at once.
constexpr int kPollMs = 1000;

} // namespace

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
    ~Cleanup() { pool.give(lane); }
  } cleanup{pool, lane};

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

} // namespace tarn::http
