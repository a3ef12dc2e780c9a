#pragma once
// Entry points of the commands. Each takes the arguments after the command word. login and
// whoami end the process themselves on failure and return on success; the sessions return
// the exit status.

#include <string>
#include <vector>

namespace tarn::cli {

void runLogin(std::vector<std::string> args);
void runWhoami(std::vector<std::string> args);
int runTunnel(std::vector<std::string> args);
int runUp(std::vector<std::string> args);
int runListen(std::vector<std::string> args);
/// Prints the signature headers for a body; ends the process itself on failure.
int runSign(std::vector<std::string> args);
/// Saved traffic; each returns the exit status.
int runReplay(std::vector<std::string> args);
int runExport(std::vector<std::string> args);
int runInspect(std::vector<std::string> args);

} // namespace tarn::cli
