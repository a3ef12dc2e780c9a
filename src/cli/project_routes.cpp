#include "cli/project_routes.h"

#include <filesystem>

#include "cli/output.h"
#include "forwarder/forwarder.h"

namespace tarn::cli {

Result<std::string> projectFilePath(const std::string& given) {
  if (!given.empty())
    return given;
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  auto found = project::findProjectFile(cwd);
  if (!found)
    return Error{"no " + std::string(project::kFileName) + " in " + cwd +
                 " or its parents (--file names one)"};
  return *found;
}

Result<std::unique_ptr<ProjectRoutes>> ProjectRoutes::load(const std::string& file,
                                                           const std::string& session) {
  auto path = projectFilePath(file);
  if (!path)
    return path.error();
  auto loaded = project::loadProject(*path);
  if (!loaded)
    return loaded.error();
  if (!session.empty())
    if (auto named = project::selectSessions(*loaded, {session}); !named)
      return named.error();
  auto out = std::make_unique<ProjectRoutes>();
  out->project_ = std::move(*loaded);
  out->session_ = session;
  for (const auto& s : out->project_.sessions) {
    Entry e;
    e.session = s;
    // The status line a live session says once, said once for the whole replay.
    e.router = std::make_unique<Router>(s.target, s.forward, s.routes, [](const std::string& m) {
      writeErr("[tarn] " + escapeControls(m) + "\n");
    });
    out->entries_.push_back(std::move(e));
  }
  return out;
}

Result<const Router*> ProjectRoutes::routerFor(const record::Exchange& ex) {
  std::string name = session_.empty() ? ex.sessionName : session_;
  if (name.empty()) {
    if (entries_.size() != 1)
      return Error{"request " + ex.id + " does not say its session and " + project_.path + " has " +
                   std::to_string(entries_.size()) + "; pass --session NAME"};
    name = entries_.front().session.name;
  }
  for (auto& e : entries_) {
    if (e.session.name != name)
      continue;
    if (!e.checked && !e.session.forward.caFile.empty())
      if (auto st = forwarder::checkCaFile(e.session.forward.caFile); !st)
        return Error{"session " + quote(name) + ": CA file " + quote(e.session.forward.caFile) +
                     ": " + st.error().text};
    e.checked = true;
    return e.router.get();
  }
  auto none = project::selectSessions(project_, {name});
  return Error{"request " + ex.id + " was recorded in session " + quote(name) + ": " +
               (none ? std::string("not in ") + project_.path : none.error().text)};
}

} // namespace tarn::cli
