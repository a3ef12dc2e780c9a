#pragma once
// The WebSocket session on its I/O executor. Internal to the module.

#include <cassert>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/base.h"
#include "io/io.h"
#include "transport/request_runner.h"
#include "transport/transport.h"
#include "transport/ws_conn.h"

namespace tarn::transport::detail {

/// What the tunnel's tasks share. The executor (`Options::executor`, else one of the
/// session's own named "tarn-ws-io") runs every network operation and timer; the other
/// threads hand theirs over (and, in the connect phase, wait for them, bounded).
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
  WsSession(Options opts, bool tls, const Context& callerCtx);

  /// True on the executor's thread, where nothing may wait.
  bool onIo() const { return exec_->onThread(); }

  // --- connect phase: the caller's thread waits on each step, never the executor's ---

  Status dial(const DialTarget& t, std::chrono::milliseconds bound);
  Result<std::string> readReply(std::chrono::milliseconds bound);
  /// From the caller's cancel hook, on any thread: ends the pending connect step.
  void abortConnect(std::string why);
  /// Ends the connect phase: false when an abort came first, else the reader and the
  /// link watch start, pinging an idle link every `period`.
  bool goLive(const Context& tunnelCtx, std::chrono::milliseconds period);

  // --- open phase ---

  /// The send operation: messages leave in the order they were given, one per write, written
  /// by the io thread. The caller never waits; while the queue is full the relay's messages
  /// are not read. A write that fails ends the connection, which the reader reports.
  Status send(std::string msg);
  /// A send that waits, at most `bound`, for its own write: the registration, whose failure
  /// is the connect's.
  Status sendAndWait(std::string msg, std::chrono::milliseconds bound);
  /// Sends a ping message every `period`, from the io thread, until the tunnel's context
  /// ends or the connection closes.
  void startKeepAlive(std::chrono::milliseconds period);
  /// Lets the forwards in flight finish within the grace (their sends fail), then cancels
  /// them; when it returns none runs and their threads are joined.
  void stopRequests();
  /// Drops the connection without a closing handshake and cancels the timers, on the
  /// executor; returns at once.
  void close();
  /// After close(): waits at most `bound` for the session's pending handlers to end, then
  /// stops an executor of its own. On the executor's thread it waits for nothing (the
  /// handlers hold the session, so they may end later).
  void finish(std::chrono::milliseconds bound);

private:
  enum class Aborted { no, timeout, cancelled };
  using Clock = std::chrono::steady_clock;
  // After the relay's close frame, how long our answer may take before the connection is
  // dropped: a relay that keeps TCP open must not keep the session looking alive.
  static constexpr std::chrono::milliseconds kCloseGrace{200};

  void armDeadline(std::chrono::milliseconds bound);
  void endPhase();
  std::string failureText(error_code ec) const;
  void readNext();
  void keepAliveAfter(std::chrono::milliseconds period);
  /// The next read, unless the write queue stands above its high watermark: then the write
  /// that brings it below the low one reads on.
  void readOrPause();
  void onControl(bool isClose);
  void watchLink();
  void onRead(error_code ec);
  void readEnded(error_code ec);

  struct Queued {
    Status status;
    std::uint64_t seq = 0;
  };
  Queued enqueue(std::string msg);
  void writeNext(); // io thread: one write after the other until the queue is empty
  bool closed() const {
    MutexLock lk(writeMu_);
    return closed_;
  }

  /// Held by every handler the session gives the executor; the last one dropped after
  /// close() makes `opsEnded_` ready.
  using OpToken = std::shared_ptr<void>;
  OpToken op() const {
    assert(onIo());
    return ops_;
  }

  const Options opts_;
  const io::ExecutorPtr exec_;
  const bool ownExecutor_;
  std::shared_future<void> opsEnded_;
  OpToken ops_; // executor only; dropped by close()
  std::unique_ptr<WsConn> conn_;
  net::steady_timer timer_;
  net::steady_timer watchdog_;   // the link watch
  net::steady_timer closeGrace_; // after the relay's close frame
  net::steady_timer keepAlive_;  // the ping messages
  RequestRunner runner_;

  // io thread only.
  beast::flat_buffer buf_;
  unsigned phase_ = 0;
  bool connecting_ = true;
  Aborted aborted_ = Aborted::no;
  std::string cancelledText_;
  Context tunnelCtx_ = Context::background();
  std::chrono::milliseconds period_{0};
  Clock::time_point lastRx_{};   // last frame from the relay
  Clock::time_point lastPing_{}; // last ping control frame we sent
  bool pinging_ = false;
  bool linkLost_ = false;
  bool readPaused_ = false; // the read waits for the write queue to drain
  std::optional<websocket::close_reason> relayClose_;

  std::string current_; // io thread only: being written, Beast reads it until done

  mutable Mutex writeMu_; // the write queue
  CondVar writeRoom_;     // senders: room in the queue, a write done, or the end
  std::deque<std::string> writeQueue_ TARN_GUARDED_BY(writeMu_);
  std::size_t queuedBytes_ TARN_GUARDED_BY(writeMu_) = 0; // queued and being written
  std::uint64_t queuedSeq_ TARN_GUARDED_BY(writeMu_) = 0;
  std::uint64_t written_ TARN_GUARDED_BY(writeMu_) = 0;
  bool writing_ TARN_GUARDED_BY(writeMu_) = false; // a write chain runs on the io thread
  bool closed_ TARN_GUARDED_BY(writeMu_) = false;
  std::optional<std::string> writeError_ TARN_GUARDED_BY(writeMu_);
};

} // namespace tarn::transport::detail
