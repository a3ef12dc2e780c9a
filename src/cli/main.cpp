#include "base/base.h"
#include "cli/dispatch.h"

#include <csignal>
#include <malloc.h>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A closed stdout or stderr (tarn help | head -1) must not kill the process: failed
  // writes are ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Request workers are long-lived: with an arena per thread, each keeps the freed buffers of
  // large bodies for itself, and a few 1 MiB webhooks at once double the resident size.
  mallopt(M_ARENA_MAX, 4);
  // One I/O thread takes every body in and out: by default glibc hands a large body's memory
  // back to the system once it is freed and faults it in again for the next one (half the
  // CPU of a 1 MiB forward). Bodies up to 8 MiB come from the heap, 32 MiB free is kept.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // A thousand forwards at once need a thousand sockets: the usual soft limit of 1024 would be
  // gone before the relay link and the inspector had theirs.
  (void)tarn::raiseOpenFileLimit();
  std::vector<std::string> args(argv, argv + argc);
  return tarn::cli::dispatch(args);
}
