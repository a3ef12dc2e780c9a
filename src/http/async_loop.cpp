// The event loop: many transfers on one multi handle, driven by an I/O executor. libcurl
// says which sockets it waits on and when its next time-out is due; asio waits for them and
// calls libcurl back from its handlers.
#include "http/detail.h"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/base.h"

namespace tarn::http {
using namespace detail;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The shared cache holds the connections of every transfer the loop runs; kept above the
// usual concurrency so a burst does not close what the next one reuses.
constexpr long kLoopMaxConnections = 512;
// How long a stop waits for the executor to take the loop's last turn. Only an executor that
// is stuck or stopped by its owner gets there; the loop is then left to end whenever it runs.
constexpr std::chrono::seconds kLastTurnBound{30};

std::string cancelTextOf(const Context& ctx) {
  return ctx.cancelled() ? ctx.err() : std::string("request canceled");
}

/// Accepted work that has not started: a transfer, or a posted function (`task`).
struct Pending {
  Context ctx = Context::background();
  Request req;
  AsyncLoop::Done done;
  std::function<void()> task;
  CancelRegistration cancelReg;
};

/// One reusable transfer of the loop: its easy handle keeps its options between requests.
struct LoopSlot {
  AsyncLoop::Impl* loop = nullptr;
  Lane lane; // easy, shape and parsed-URL cache; lane.multi is unused
  Transfer t;
  Request req;
  AsyncLoop::Done done;
  Context ctx = Context::background();
  CancelRegistration cancelReg;
  std::uint64_t id = 0;
  std::size_t runningAt = 0; // its place in the loop's `running`
};

/// One socket libcurl uses, watched in the directions it asks for. The descriptor stays
/// libcurl's: asio lets go of it before it is closed, and never closes it itself.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& ioc, int socket) : sd(ioc), fd(socket) {}
  ~Watch() { sd.release(); }
  asio::posix::stream_descriptor sd;
  const int fd;
  int want = 0;         // CURL_POLL_IN / CURL_POLL_OUT
  bool reading = false; // a wait for input is pending
  bool writing = false;
  bool gone = false; // let go of: pending waits end without effect
  /// Opened by the loop, so its close comes through the loop too: kept watched between
  /// transfers, so a reused connection is not registered again.
  bool opened = false;
};

/// True when `n` descriptors can be had now. asio opens its reactor's three when the first
/// timer or socket of an executor is made, and throws when it cannot: a loop asks first.
bool descriptorsToSpare(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
      break;
    fds.push_back(fd);
  }
  for (int fd : fds)
    ::close(fd);
  return static_cast<int>(fds.size()) == n;
}

} // namespace

struct AsyncLoop::Impl : std::enable_shared_from_this<Impl> {
  const Limits limits;
  io::Executor* const exec; // every handler of the loop runs on it, so it outlives them
  CURLM* multi = nullptr;

  // Executor thread only.
  std::unique_ptr<asio::steady_timer> timer;
  std::optional<Clock::time_point> due; // libcurl's next time-out
  bool timerArmed = false;
  Clock::time_point armedFor;        // when the timer's pending wait ends
  std::uint64_t timerGeneration = 0; // a wait whose generation is past ends without effect
  bool timeoutPosted = false;
  bool dueNow = false; // libcurl asked for its time-out at once
  bool lastTurnTaken = false;
  std::unordered_map<int, std::shared_ptr<Watch>> watches;
  std::vector<std::unique_ptr<LoopSlot>> slots; // every slot ever made
  std::vector<LoopSlot*> idle;
  std::vector<LoopSlot*> running;
  std::deque<std::pair<std::uint64_t, Pending>> waiting; // in arrival order: ids grow

  mutable Mutex mu;
  CondVar changed; // `accepted` reached zero, or the last turn was taken
  std::vector<std::pair<std::uint64_t, Pending>> incoming TARN_GUARDED_BY(mu);
  std::vector<std::uint64_t> cancels TARN_GUARDED_BY(mu);
  std::uint64_t nextId TARN_GUARDED_BY(mu) = 0;
  std::size_t accepted TARN_GUARDED_BY(mu) = 0; // whose completion has not run yet
  std::size_t inFlight TARN_GUARDED_BY(mu) = 0;
  std::size_t waitingCount TARN_GUARDED_BY(mu) = 0;
  bool refusing TARN_GUARDED_BY(mu) = false; // stop has begun
  bool ending TARN_GUARDED_BY(mu) = false;   // the grace is over: end all and let go
  bool turnPosted TARN_GUARDED_BY(mu) = false;
  bool ended TARN_GUARDED_BY(mu) = false; // the last turn was taken: nothing runs any more
  Mutex stopMu; // held by the thread that stops and waits; never on the executor

  Impl(Limits l, io::Executor* e)
      : limits(Limits{std::clamp<std::size_t>(l.maxInFlight, 1, descriptorShares().forwards)}),
        exec(e) {}

  asio::io_context& ioc() { return exec->context(); }
  /// Debug builds check that the executor-only state is touched there alone.
  void onExecutor() const { assert(exec->onThread()); }

  /// Queues a turn (take what was submitted and cancelled, then fill) unless one is queued.
  void postTurn() {
    {
      MutexLock lk(mu);
      if (turnPosted || ended)
        return;
      turnPosted = true;
    }
    asio::post(ioc(), [self = shared_from_this()] { self->turn(); });
  }

  // ---- libcurl's callbacks, all on the executor

  static curl_socket_t onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* slot = static_cast<LoopSlot*>(clientp);
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) {
      if (slot)
        slot->t.socketErrno = errno;
      return CURL_SOCKET_BAD;
    }
    if (slot && slot->loop)
      slot->loop->watch(fd, true);
    return fd;
  }

  static int onCloseSocket(void* clientp, curl_socket_t fd) {
    static_cast<Impl*>(clientp)->letGo(fd);
    return ::close(fd);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp) {
    auto* self = static_cast<Impl*>(userp);
    auto* w = static_cast<Watch*>(socketp);
    if (!w) {
      auto it = self->watches.find(fd);
      w = it != self->watches.end() ? it->second.get() : nullptr;
    }
    if (what == CURL_POLL_REMOVE) {
      if (w && !w->opened) {
        self->letGo(fd); // not ours to see closed (a resolver's pipe): watched no longer
      } else if (w) {
        w->want = 0;
      }
      return 0;
    }
    if (!w && !(w = self->watch(fd, false)))
      return -1;
    curl_multi_assign(self->multi, fd, w);
    w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    self->arm(*w);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->dueNow = timeoutMs == 0;
    if (timeoutMs < 0) {
      self->due.reset(); // a wait still armed finds nothing due
      return 0;
    }
    if (timeoutMs == 0) {
      // Due now, and libcurl must not be called from here: the handler that called libcurl
      // acts on it once libcurl has returned (afterAction), else a post does.
      self->due.reset();
      if (!self->timeoutPosted) {
        self->timeoutPosted = true;
        asio::post(self->ioc(), [s = self->shared_from_this()] {
          s->timeoutPosted = false;
          if (s->dueNow)
            s->onTimeout();
        });
      }
      return 0;
    }
    self->due = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // libcurl moves its next time-out on with nearly every transfer; the timer is set again
    // only when that comes sooner (each setting costs a system call), else it fires early
    // and waits for the rest.
    if (!self->timerArmed || *self->due < self->armedFor)
      self->armTimer(*self->due);
    return 0;
  }

  void armTimer(Clock::time_point at) {
    if (!timer)
      return;
    timer->expires_at(at); // a pending wait ends as aborted, or finds its generation past
    armedFor = at;
    timerArmed = true;
    const std::uint64_t generation = ++timerGeneration;
    timer->async_wait([s = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != s->timerGeneration)
        return;
      s->timerArmed = false;
      if (!s->due)
        return;
      if (Clock::now() < *s->due)
        return s->armTimer(*s->due);
      s->due.reset();
      s->onTimeout();
    });
  }

  // ---- sockets

  Watch* watch(int fd, bool opened) {
    letGo(fd); // a number reused after a close libcurl did not tell
    auto w = std::make_shared<Watch>(ioc(), fd);
    boost::system::error_code ec;
    w->sd.assign(fd, ec);
    if (ec)
      return nullptr;
    w->opened = opened;
    Watch* raw = w.get();
    watches.emplace(fd, std::move(w));
    return raw;
  }

  void letGo(int fd) {
    auto it = watches.find(fd);
    if (it == watches.end())
      return;
    Watch& w = *it->second;
    w.gone = true;
    w.want = 0;
    w.sd.release(); // pending waits end as aborted; the descriptor is left open
    watches.erase(it);
  }

  /// Waits in each direction libcurl wants that no wait covers yet.
  void arm(Watch& w) {
    if ((w.want & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.sd.async_wait(asio::posix::descriptor_base::wait_read,
                      [self = shared_from_this(),
                       keep = w.shared_from_this()](const boost::system::error_code& ec) {
                        keep->reading = false;
                        self->onReady(*keep, CURL_POLL_IN, CURL_CSELECT_IN, ec);
                      });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.sd.async_wait(asio::posix::descriptor_base::wait_write,
                      [self = shared_from_this(),
                       keep = w.shared_from_this()](const boost::system::error_code& ec) {
                        keep->writing = false;
                        self->onReady(*keep, CURL_POLL_OUT, CURL_CSELECT_OUT, ec);
                      });
    }
  }

  void onReady(Watch& w, int direction, int select, const boost::system::error_code& ec) {
    onExecutor();
    if (ec == asio::error::operation_aborted || w.gone || !(w.want & direction))
      return; // a wait libcurl no longer asks for
    int stillRunning = 0;
    curl_multi_socket_action(multi, w.fd, select | (ec ? CURL_CSELECT_ERR : 0), &stillRunning);
    // libcurl asks again only when what it wants changes: a direction it still wants waits on.
    if (!w.gone)
      arm(w);
    afterAction();
  }

  void onTimeout() {
    onExecutor();
    if (lastTurnTaken)
      return;
    dueNow = false;
    int stillRunning = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    afterAction();
  }

  /// Completes what finished, starts what has room, and runs libcurl's time-out at once
  /// when it is due now (a transfer just added asks for one): no round through the queue.
  void afterAction() {
    for (;;) {
      finishDone();
      fill();
      if (!dueNow || lastTurnTaken)
        return;
      dueNow = false;
      int stillRunning = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    }
  }

  // ---- completions and the queue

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
      changed.notifyAll();
  }

  /// Posted functions run, transfers join the queue.
  void takeIncoming(std::vector<std::pair<std::uint64_t, Pending>>& batch) {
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
        postTurn();
      });
      if (waiting.empty() && running.size() < limits.maxInFlight)
        start(id, std::move(p)); // the common case: room, and nobody came before it
      else
        waiting.emplace_back(id, std::move(p));
    }
    batch.clear();
  }

  /// Starts waiting transfers, oldest first, while there is room.
  void fill() {
    while (!waiting.empty() && running.size() < limits.maxInFlight) {
      auto [id, p] = std::move(waiting.front());
      waiting.pop_front();
      start(id, std::move(p));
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
      fresh->loop = this;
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
    // After configure, which may have reset the handle: the loop opens and closes the
    // sockets, so asio knows each one from its opening to its close.
    curl_easy_setopt(lane.easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
    curl_easy_setopt(lane.easy, CURLOPT_OPENSOCKETDATA, slot);
    curl_easy_setopt(lane.easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
    curl_easy_setopt(lane.easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(lane.easy, CURLOPT_PRIVATE, slot);
    if (CURLMcode mc = curl_multi_add_handle(multi, lane.easy); mc != CURLM_OK)
      return release(slot, Error{curl_multi_strerror(mc)});
    slot->runningAt = running.size();
    running.push_back(slot);
  }

  void endPending(Pending& p, Result<Response> outcome) {
    p.cancelReg.reset(); // waits for a cancel callback running elsewhere; `mu` is not held
    complete(std::move(p.done), std::move(outcome));
  }

  /// Hands the outcome to the slot's caller and makes the slot reusable.
  void release(LoopSlot* slot, Result<Response> outcome) {
    if (slot->runningAt < running.size() && running[slot->runningAt] == slot) {
      running[slot->runningAt] = running.back();
      running[slot->runningAt]->runningAt = slot->runningAt;
      running.pop_back();
    }
    slot->cancelReg.reset();
    slot->t.headerList = nullptr;
    Done done = std::move(slot->done);
    slot->done = nullptr;
    slot->ctx = Context::background();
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

  void takeCancels(const std::vector<std::uint64_t>& ids) {
    for (std::uint64_t id : ids) {
      // Rare next to the transfers themselves: a search costs less than an index of each.
      auto r = std::find_if(running.begin(), running.end(),
                            [id](const LoopSlot* slot) { return slot->id == id; });
      if (r != running.end()) {
        abort(*r);
        continue;
      }
      auto w = std::lower_bound(waiting.begin(), waiting.end(), id,
                                [](const auto& entry, std::uint64_t v) { return entry.first < v; });
      if (w != waiting.end() && w->first == id) {
        Pending p = std::move(w->second);
        waiting.erase(w);
        endPending(p, Error{cancelTextOf(p.ctx)});
      } // else: already completed
    }
  }

  void endWaiting() {
    while (!waiting.empty()) {
      Pending p = std::move(waiting.front().second);
      waiting.pop_front();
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

  /// Takes what was submitted and cancelled; past the grace, ends everything and lets go.
  void turn() {
    onExecutor();
    if (lastTurnTaken)
      return;
    std::vector<std::pair<std::uint64_t, Pending>> batch;
    std::vector<std::uint64_t> ids;
    bool refuse = false, end = false;
    {
      MutexLock lk(mu);
      turnPosted = false;
      batch.swap(incoming);
      ids.swap(cancels);
      refuse = refusing;
      end = ending;
    }
    takeIncoming(batch);
    takeCancels(ids);
    if (refuse)
      endWaiting(); // what has not started is not started any more
    if (end)
      return lastTurn();
    afterAction();
  }

  void lastTurn() {
    lastTurnTaken = true;
    while (!running.empty())
      abort(running.back());
    for (;;) { // posted before the stop began, or by the completions just run
      std::vector<std::pair<std::uint64_t, Pending>> batch;
      {
        MutexLock lk(mu);
        batch.swap(incoming);
      }
      if (batch.empty())
        break;
      takeIncoming(batch);
    }
    endWaiting();
    for (auto& slot : slots)
      curl_easy_cleanup(slot->lane.easy); // none is added any more
    slots.clear();
    idle.clear();
    curl_multi_cleanup(multi); // closes the cached connections, through onCloseSocket
    multi = nullptr;
    while (!watches.empty())
      letGo(watches.begin()->first);
    ++timerGeneration;
    timer.reset(); // a pending wait ends as aborted
    MutexLock lk(mu);
    ended = true;
    changed.notifyAll();
  }

  bool accept(Pending p) {
    {
      MutexLock lk(mu);
      if (refusing)
        return false;
      ++accepted;
      incoming.emplace_back(nextId++, std::move(p));
    }
    postTurn();
    return true;
  }
};

AsyncLoop::AsyncLoop() : AsyncLoop(Limits{}) {}

AsyncLoop::AsyncLoop(Limits limits) : AsyncLoop(nullptr, limits) {}

AsyncLoop::AsyncLoop(io::ExecutorPtr executor, Limits limits)
    : executor_(std::move(executor)), ownsExecutor_(!executor_) {
  (void)LanePool::instance(); // libcurl's global init and the shared DNS/TLS caches first
  CURLM* multi = descriptorsToSpare(3) ? curl_multi_init() : nullptr;
  if (multi && !executor_) {
    try {
      executor_ = std::make_shared<io::Executor>("tarn-forward");
    } catch (const std::exception&) {
    }
  }
  impl_ = std::make_shared<Impl>(limits, executor_.get());
  Impl& m = *impl_;
  m.multi = multi;
  if (executor_) {
    try {
      m.timer = std::make_unique<asio::steady_timer>(executor_->context());
    } catch (const std::exception&) {
    }
    // The timer made the executor start its reactor: an own one has run it once before the
    // loop is handed out, so nothing of its setting up is left to a moment without descriptors.
    if (m.timer && ownsExecutor_)
      (void)executor_->runAndWait([] {});
  }
  if (!m.multi || !m.timer) {
    if (m.multi)
      curl_multi_cleanup(m.multi);
    m.multi = nullptr;
    MutexLock lk(m.mu);
    m.refusing = true; // usable() says so and submit refuses
    m.ended = true;
    return;
  }
  curl_multi_setopt(m.multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(m.multi, CURLMOPT_SOCKETDATA, &m);
  curl_multi_setopt(m.multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(m.multi, CURLMOPT_TIMERDATA, &m);
  // Never more connections kept than transfers may run: the open-file share is for both.
  curl_multi_setopt(m.multi, CURLMOPT_MAXCONNECTS,
                    std::min<long>(kLoopMaxConnections, static_cast<long>(m.limits.maxInFlight)));
  usable_ = true;
}

AsyncLoop::~AsyncLoop() {
  stop();
  // The executor of its own goes once the loop has let go of everything on it.
  if (ownsExecutor_ && executor_)
    executor_->stop();
}

bool AsyncLoop::usable() const {
  return usable_;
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
  const bool here = executor_ && executor_->onThread();
  {
    MutexLock lk(m.mu);
    m.refusing = true;
    if (here)
      m.ending = true; // on the executor: the loop ends once this handler returns
  }
  if (!usable_)
    return;
  m.postTurn();
  if (here)
    return;
  MutexLock stopLk(m.stopMu); // a second caller waits for the first one's end
  bool left = false;
  {
    MutexLock lk(m.mu);
    left = !m.changed.waitFor(lk, grace, [&]() TARN_REQUIRES(m.mu) { return m.accepted == 0; });
  }
  if (left && pastGrace)
    pastGrace();
  {
    MutexLock lk(m.mu);
    m.ending = true;
  }
  m.postTurn();
  MutexLock lk(m.mu);
  (void)m.changed.waitFor(lk, kLastTurnBound, [&]() TARN_REQUIRES(m.mu) { return m.ended; });
}

AsyncLoop::Stats AsyncLoop::stats() const {
  MutexLock lk(impl_->mu);
  return Stats{impl_->inFlight, impl_->waitingCount};
}

} // namespace tarn::http
