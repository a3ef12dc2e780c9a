// Placeholder until the login and whoami commands land.
#include "cli/commands.h"
#include "cli/output.h"

#include <cstdlib>

namespace tarn::cli {

void runLogin(std::vector<std::string>) {
  writeErr("Error: login is not implemented yet\n");
  std::exit(1);
}

void runWhoami(std::vector<std::string>) {
  writeErr("Error: whoami is not implemented yet\n");
  std::exit(1);
}

} // namespace tarn::cli
