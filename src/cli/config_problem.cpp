/*
 * Reports configuration problems on standard error, escaping the text first since it may quote the
 * file; an empty text means no problem and both functions simply return.
 */
#include "cli/config_problem.h"

#include <cstdlib>

#include "base/base.h"
#include "cli/output.h"

namespace tarn::cli {

void failOnConfigProblem(const std::string& problem) {
  if (problem.empty())
    return;
  writeErr("Error: " + escapeControls(problem) +
           ". Fix or remove it, or run `tarn login` to write it afresh.\n");
  std::exit(1);
}

void warnOnConfigProblem(const std::string& problem) {
  if (!problem.empty())
    writeErr("Warning: " + escapeControls(problem) + ".\n");
}

} // namespace tarn::cli
