#pragma once
// The project file, tarn.toml: the named sessions one `tarn up` runs, each with its routes
// and forwarding options. It never holds a secret: keys are named by environment variable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "forwarder/forwarder.h"
#include "routes/routes.h"

namespace tarn::project {

inline constexpr std::string_view kFileName = "tarn.toml";
/// A hand-written file of sessions is a few KiB; this bounds what one read may take.
inline constexpr std::uint64_t kMaxFileBytes = 1u << 20;
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::size_t kMaxRoutes = 256; // per session

/// One [[tunnel]] or [[listen]] table. Empty texts mean "as configured" (the settings file
/// and the environment), like the flags of `tunnel` and `listen` left out.
struct SessionSpec {
  std::string name;
  std::string mode;      ///< "tunnel" or "listen"
  std::string subdomain; ///< tunnel only; empty for an ephemeral one
  std::string sourceId;  ///< listen only
  std::string target;    ///< the local target; routes may name their own
  std::string apiKeyEnv; ///< the variable holding the key; empty: the configured key
  std::string server;
  std::string grpc;
  std::string transport = "auto";
  forwarder::ForwardOptions forward;
  bool reconnect = true;
  std::int64_t maxRetries = 0;
  routes::RouteTable routes; ///< empty: every request goes to `target`, as without a file
  std::string verify;        ///< "SCHEME:ENVVAR": every request's signature check; "" for none
  int line = 0;              ///< where the table starts, for messages
};

struct Project {
  std::string path;                  ///< as given or found; messages and the banner name it
  std::vector<SessionSpec> sessions; ///< in the file's order, names unique
};

/// Parses `text` as the file `path`. Errors read "PATH:LINE:COLUMN: what", naming the key at
/// fault; an unknown key is an error.
Result<Project> parseProject(std::string_view text, const std::string& path);

/// Reads (at most kMaxFileBytes) and parses the file at `path`.
Result<Project> loadProject(const std::string& path);

/// `tarn.toml` in `dir` or in the nearest of its parents that holds one.
std::optional<std::string> findProjectFile(const std::string& dir);

/// The sessions called `names`, in the file's order; all of them when `names` is empty. An
/// unknown name is an error that lists the known ones.
Result<std::vector<SessionSpec>> selectSessions(const Project& project,
                                                const std::vector<std::string>& names);

} // namespace tarn::project
