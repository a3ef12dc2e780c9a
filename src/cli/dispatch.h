#pragma once
// Picks the command from the first argument and runs it.

#include <string>
#include <vector>

namespace tarn::cli {

/// argv as the process received it (element 0, the program path, is ignored). Returns the
/// exit status once the chosen command has returned; commands that fail end the process
/// themselves.
int dispatch(const std::vector<std::string>& argv);

} // namespace tarn::cli
