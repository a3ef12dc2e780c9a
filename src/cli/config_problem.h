#pragma once
// What the commands say when the configuration file could not be used as written (too
// large to be read, a value refused for its NUL character): otherwise a command would go
// on with the built-in defaults and blame the user ("Not logged in").

#include <string>

namespace tarn::cli {

/// Ends the process with status 1 and "Error: <problem> ..." when `problem` is not empty.
/// Called after the flags are parsed, so that -h still shows the listing.
void failOnConfigProblem(const std::string& problem);

/// Writes "Warning: <problem>" to standard error when `problem` is not empty (login, which
/// writes the file afresh).
void warnOnConfigProblem(const std::string& problem);

} // namespace tarn::cli
