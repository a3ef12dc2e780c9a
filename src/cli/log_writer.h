#pragma once
// The per-request log lines on their way to standard output: a bounded queue drained in
// order by one writer thread of its own, so that a terminal paused with Ctrl+S or a pipe
// nobody reads never holds an answer back. When the queue is full a line is dropped, and
// the next line written is preceded by one saying how many were.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/base.h"

namespace tarn::cli {

/// "[tarn] N log line(s) dropped: standard output is not keeping up\n" (or `stream`).
std::string droppedLinesNotice(std::size_t count, std::string_view stream = "standard output");

/// How much the queue holds before lines are dropped.
struct LogLimits {
  std::size_t maxLines = 1024;
  std::size_t maxBytes = 1 << 20; // a line alone in the queue is taken whatever its size
};

class LogWriter {
public:
  enum class Drop { WhenFull, Never };

  /// Makes one line on the writer thread, so that no producer spends its time formatting.
  using Line = std::function<std::string()>;

  /// Starts the writer thread, which writes to `fd` (not owned).
  explicit LogWriter(int fd = STDOUT_FILENO, LogLimits limits = {});
  /// close() with a bound of 2 seconds, unless already closed.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  /// Queues one text to be written whole, in order. Never waits for the output; safe from
  /// any thread. Drop::Never is for the few lines that must not be lost (the closing line);
  /// it goes past the limits. After close() nothing is queued any more.
  void post(std::string text, Drop drop = Drop::WhenFull);
  /// As post, with the line made by `make` on the writer thread, in its turn.
  void post(Line make, Drop drop = Drop::WhenFull);

  /// Writes what is queued within `bound`, then stops and joins the writer thread; a write
  /// still blocked then is interrupted and the rest is lost. Returns whether all was written.
  bool close(std::chrono::milliseconds bound);

private:
  struct Pending {
    std::string text;
    Line make; // set: the text is made from it when written
  };
  using Queue = DrainQueue<Pending>;
  void push(Pending p, std::size_t bytes, Drop drop);
  void write(std::vector<Queue::Entry>& lines, std::size_t droppedAtEnd);
  bool writeWhole(std::string_view text);

  const int fd_;
  const std::string_view stream_; // names the output in the dropped-lines notice
  std::string batch_;             // the writer thread's
  Queue queue_;                   // last: its thread writes with the members above
};

} // namespace tarn::cli
