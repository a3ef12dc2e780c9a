#pragma once
// What the commands say when the configuration file could not be used as written (too
// large to be read, not one JSON object, a value refused for its NUL character): otherwise a
// command would go on with the built-in defaults and blame the user ("Not logged in").

#include <string>

#include "cli/flags.h"
#include "config/config.h"

namespace tarn::cli {

/// The values a command cannot go on without (each also given by a flag of that name).
struct ConfigNeeds {
  bool serverURL = true;    // --server
  bool apiKey = true;       // --api-key
  bool grpcAddress = false; // --grpc
};

/// Called after the flags are parsed, so that -h still shows the listing. When the problem
/// cost a needed value that no flag gave, ends the process with status 1 and "Error:
/// <problem> ..."; otherwise only warns ("Warning: <problem>."), since the command has all
/// it needs.
void settleConfigProblem(const config::LoadProblem& problem, const FlagSet& fs, ConfigNeeds needs);

/// Writes "Warning: <problem>" to standard error when there is one (login, which writes
/// the file afresh).
void warnOnConfigProblem(const config::LoadProblem& problem);

} // namespace tarn::cli
