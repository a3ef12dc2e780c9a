/*
 * Decides whether a faulty configuration file stops a command or only earns a warning.
 */
#include "cli/config_problem.h"

#include <cstdlib>

#include "base/base.h"
#include "cli/output.h"

namespace tarn::cli {

void settleConfigProblem(const config::LoadProblem& problem, const FlagSet& fs, ConfigNeeds needs) {
  if (problem.text.empty())
    return;
  // A lost value matters only if the command needs it and no flag replaced it: with the key lost
  // but --api-key given, the command goes on with a warning. The flags must therefore be parsed
  // before this runs.
  auto missing = [&](bool needed, bool lost, std::string_view flag) {
    return needed && lost && !fs.wasSet(flag);
  };
  if (missing(needs.serverURL, problem.serverURL, "server") ||
      missing(needs.apiKey, problem.apiKey, "api-key") ||
      missing(needs.grpcAddress, problem.grpcAddress, "grpc")) {
    writeErr("Error: " + escapeControls(problem.text) +
             ". Fix or remove it, or run `tarn login` to write it afresh.\n");
    std::exit(1);
  }
  warnOnConfigProblem(problem);
}

void warnOnConfigProblem(const config::LoadProblem& problem) {
  if (!problem.text.empty())
    writeErr("Warning: " + escapeControls(problem.text) + ".\n");
}

} // namespace tarn::cli
