#pragma once
// Entry points of the commands. Each takes the arguments after the command word, ends the
// process itself on failure and returns on success.

#include <string>
#include <vector>

namespace tarn::cli {

void runLogin(std::vector<std::string> args);
void runWhoami(std::vector<std::string> args);
void runTunnel(std::vector<std::string> args);
void runListen(std::vector<std::string> args);

} // namespace tarn::cli
