#pragma once
// The project file's sessions as destinations outside `tarn up`: each with the router that
// sends a request where its first matching route says (`tarn replay --routes`).

#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "cli/router.h"
#include "project/project.h"
#include "record/record.h"

namespace tarn::cli {

/// `given` when not empty, else tarn.toml in the current directory or the nearest parent
/// holding one; the error says where it was looked for.
Result<std::string> projectFilePath(const std::string& given);

class ProjectRoutes {
public:
  /// Reads the project file (see projectFilePath). `session` names the session every request
  /// goes through; empty: each request's recorded one, else the file's only one.
  static Result<std::unique_ptr<ProjectRoutes>> load(const std::string& file,
                                                     const std::string& session);

  /// The router of the session `ex` goes through; the error says why none can be chosen.
  /// Not thread-safe: called for every request before any is sent.
  Result<const Router*> routerFor(const record::Exchange& ex);

private:
  struct Entry {
    project::SessionSpec session;
    std::unique_ptr<Router> router;
    bool checked = false; ///< its CA file was found usable
  };
  project::Project project_;
  std::string session_;
  std::vector<Entry> entries_; ///< in the file's order
};

} // namespace tarn::cli
