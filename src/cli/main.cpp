#include "cli/dispatch.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A closed stdout or stderr (tarn help | head -1) must not kill the process: failed
  // writes are ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return tarn::cli::dispatch(args);
}
