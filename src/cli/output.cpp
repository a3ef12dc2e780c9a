#include "cli/output.h"

#include <cerrno>
#include <unistd.h>

namespace tarn::cli {
namespace {

void writeAll(int fd, std::string_view text) {
  // One call carries the whole text; the loop only finishes a write that a signal or a
  // full pipe cut short, so nothing is lost.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      if (n == 0)
        return;
      if (errno == EINTR)
        continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

} // namespace

void writeOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void writeErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

} // namespace tarn::cli
