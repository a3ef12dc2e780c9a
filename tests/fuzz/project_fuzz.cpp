// Feeds arbitrary bytes to the project file parser as the content of tarn.toml. Besides
// crashes, leaks and hangs it checks that every error names the file, and that whatever is
// accepted holds between 1 and kMaxSessions sessions with unique names, each of them with a
// target and at most kMaxRoutes routes.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "project/project.h"

using namespace tarn;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = project::parseProject(text, "tarn.toml");
  if (!p.ok()) {
    check(p.error().text.rfind("tarn.toml", 0) == 0, "an error names the file first");
    return 0;
  }
  check(!p->sessions.empty() && p->sessions.size() <= project::kMaxSessions, "session count");
  std::set<std::string> names;
  for (const auto& s : p->sessions) {
    check(names.insert(s.name).second, "session names are unique");
    check(!s.name.empty(), "every session is named");
    check(s.mode == "tunnel" || s.mode == "listen", "mode");
    check(s.mode == "tunnel" || !s.sourceId.empty(), "a listen has its source");
    check(s.target.rfind("http://", 0) == 0 || s.target.rfind("https://", 0) == 0, "target");
    check(s.routes.size() <= project::kMaxRoutes, "route count");
    for (const auto& r : s.routes)
      check(!r.name.empty(), "every route is named");
  }
  return 0;
}
