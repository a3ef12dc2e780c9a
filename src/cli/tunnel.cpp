// Placeholder until the tunnel and listen commands land.
#include "cli/commands.h"
#include "cli/output.h"

#include <cstdlib>

namespace tarn::cli {

void runTunnel(std::vector<std::string>) {
  writeErr("Error: tunnel is not implemented yet\n");
  std::exit(1);
}

void runListen(std::vector<std::string>) {
  writeErr("Error: listen is not implemented yet\n");
  std::exit(1);
}

} // namespace tarn::cli
