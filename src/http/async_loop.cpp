// The event loop: many transfers on one multi handle, driven by one owned thread.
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
