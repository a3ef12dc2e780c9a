// The document: sessions in the order they are written, each with its routes.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "project/detail.h"

namespace tarn::project {
namespace {

using namespace detail;

// The table pointer borrows from the parsed document, so an entry is good only while that document
// lives. The mode is kept beside it because tunnels and listens end up mixed in one list.
struct SessionTable {
  const toml::table* table;
  Modes mode;
};

// Null for a scalar, a single table, an array with any element that is not a table, and an empty
// array. Callers may therefore dereference as_table() on each element without a check.
const toml::array* arrayOfTables(const toml::node& n) {
  const auto* a = n.as_array();
  return a && a->is_array_of_tables() ? a : nullptr;
}

// Keys are first gathered into a draft; rules that involve two keys are checked only afterwards,
// so the order in which the keys are written does not matter.
Result<routes::Route> parseRoute(const std::string& path, const toml::table& t, Modes mode,
                                 const std::string& sessionTarget) {
  const std::string where = mode == Modes::Tunnel ? "[[tunnel.route]]" : "[[listen.route]]";
  RouteDraft d;
  if (auto st = applyKeys(path, t, routeKeys(), mode, where, d); !st)
    return st.error();
  if (d.answers && d.forwards)
    return errorAt(path, t.source(),
                   "a route either answers (\"status\") or forwards (\"target\", "
                   "\"strip-prefix\", \"add-prefix\"), not both");
  if (d.hasBody && !d.answers)
    return errorAt(path, t.source(),
                   "\"body\" and \"content-type\" need a \"status\": a forwarded request is "
                   "answered by its target");
  routes::Route r = std::move(d.route);
  if (d.answers) {
    r.action = std::move(d.answer);
  } else {
    // With only "strip-prefix" given, the target is still empty here and the session's is filled
    // in.
    if (d.forward.target.empty())
      d.forward.target = sessionTarget; // a route that only filters goes to the session's target
    r.action = std::move(d.forward);
  }
  // Derived from the match, so it has to come after the keys have been applied and the route moved
  // out of the draft.
  if (!d.named)
    r.name = routes::defaultName(r.match);
  return r;
}

// The order matters: the session's own keys, then its target, then the routes that inherit that
// target, and last the signature check, which needs both the routes and the session's "verify".
Result<SessionSpec> parseSession(const std::string& path, const toml::table& t, Modes mode) {
  const bool tunnel = mode == Modes::Tunnel;
  const std::string where = tunnel ? "[[tunnel]]" : "[[listen]]";
  SessionDraft d;
  d.session.mode = tunnel ? "tunnel" : "listen";
  d.session.line = static_cast<int>(t.source().begin.line);
  // "route" is skipped here and read below, once the session's target is settled.
  if (auto st = applyKeys(path, t, sessionKeys(), mode, where, d, kRouteKey); !st)
    return st.error();
  if (d.session.name.empty())
    return errorAt(path, t.source(), where + " needs a \"name\"");
  const std::string named = where + " " + quote(d.session.name);
  if (!tunnel && d.session.sourceId.empty())
    return errorAt(path, t.source(), named + " needs a \"source\"");
  if (tunnel && d.hasTarget && (d.port || d.host))
    return errorAt(path, t.source(),
                   named + ": \"target\" and \"port\"/\"host\" both name the local target; "
                           "give one");
  if (!d.hasTarget)
    d.session.target = tunnel ? "http://" + d.host.value_or("127.0.0.1") + ":" +
                                    std::to_string(d.port.value_or(3000))
                              : "http://localhost:3000";

  // A session without this key is valid and simply has no routes.
  if (const toml::node* routeNode = t.get(kRouteKey)) {
    const toml::array* list = arrayOfTables(*routeNode);
    if (!list)
      return errorAt(path, routeNode->source(),
                     "\"route\" must be an array of tables: write [[" + d.session.mode +
                         ".route]]");
    if (list->size() > kMaxRoutes)
      return errorAt(path, routeNode->source(),
                     named + " has more than " + std::to_string(kMaxRoutes) + " routes");
    for (const auto& e : *list) {
      auto r = parseRoute(path, *e.as_table(), mode, d.session.target);
      if (!r)
        return r.error();
      d.session.routes.push_back(std::move(r).value());
    }
  }
  // A "verify" on either the route or the session is enough. The error points at the session's
  // table, so the message names the route.
  for (const auto& r : d.session.routes)
    if (r.rejectInvalidSignature && r.verify.empty() && d.session.verify.empty())
      return errorAt(path, t.source(),
                     named + ": route " + quote(r.name) +
                         " has \"reject-invalid-signature\" but no \"verify\", on the route "
                         "or its session");
  // The move is explicit because a member of a local is not moved implicitly on return; without it
  // the whole session would be copied.
  return std::move(d.session);
}

} // namespace

// Stops at the first error. The SessionTable pointers refer into `doc`, which must stay in scope
// until the last session has been built.
Result<Project> parseProject(std::string_view text, const std::string& path) {
  auto masked = maskForParser(text, path);
  if (!masked)
    return masked.error();
  toml::parse_result doc = toml::parse(std::string_view(*masked), std::string_view(path));
  // The description may quote masked characters, so it is mapped back before the user sees it; the
  // position needs no correction.
  if (!doc)
    return errorAt(path, doc.error().source(), unmask(doc.error().description()));
  const toml::table& root = doc.table();

  std::vector<SessionTable> tables;
  for (const auto& [key, node] : keysInOrder(root)) {
    const std::string name = unmask(key->str());
    if (name != "tunnel" && name != "listen")
      return errorAt(path, key->source(),
                     "unknown key " + quote(name) +
                         " (a project file holds [[tunnel]] and [[listen]] tables)");
    const toml::array* list = arrayOfTables(*node);
    if (!list)
      return errorAt(path, key->source(),
                     quote(name) + " must be an array of tables: write [[" + std::string(name) +
                         "]]");
    for (const auto& e : *list)
      tables.push_back({e.as_table(), name == "tunnel" ? Modes::Tunnel : Modes::Listen});
  }
  // An empty file also ends here, since a document without keys parses well.
  if (tables.empty())
    return Error{path + ": no sessions: add a [[tunnel]] or [[listen]] table"};
  if (tables.size() > kMaxSessions)
    return Error{path + ": more than " + std::to_string(kMaxSessions) + " sessions"};
  // Tunnels and listens interleaved as written.
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
    return a.table->source().begin < b.table->source().begin;
  });

  Project p;
  p.path = path;
  for (const auto& st : tables) {
    auto s = parseSession(path, *st.table, st.mode);
    if (!s)
      return s.error();
    // Names are unique across both modes: a tunnel and a listen cannot share one. Sessions are
    // built in file order, so `other` is the earlier use and its line is the one to cite.
    for (const auto& other : p.sessions)
      if (other.name == s->name)
        return errorAt(path, st.table->source(),
                       "the session name " + quote(s->name) + " is used twice (first on line " +
                           std::to_string(other.line) + ")");
    p.sessions.push_back(std::move(s).value());
  }
  return p;
}

Result<Project> loadProject(const std::string& path) {
  const SmallFile f = readSmallFile(path, kMaxFileBytes);
  // A nonzero tooLarge is the size to report. The two specific refusals are tested before the
  // missing text, which is explained through the system error code.
  if (f.tooLarge)
    return Error{path + ": " + std::to_string(f.tooLarge) +
                 " bytes, more than the 1 MiB a project file may hold"};
  if (f.notRegular)
    return Error{path + ": not a regular file"};
  if (!f.text)
    return Error{path + ": " + std::error_code(f.err, std::generic_category()).message()};
  return parseProject(*f.text, path);
}

// Looks in `dir` first and then in each parent, so the nearest file wins. The path is made
// absolute because a relative one would run out of parents before reaching the root.
std::optional<std::string> findProjectFile(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path d = std::filesystem::absolute(dir, ec);
  if (ec)
    return std::nullopt;
  // Each step drops one component, so the walk ends at the root.
  for (;;) {
    const std::filesystem::path candidate = d / kFileName;
    // A lookup that fails, for instance for lack of permission, counts as absent and the climb
    // goes on.
    if (std::filesystem::exists(candidate, ec))
      return candidate.string();
    if (!d.has_parent_path() || d.parent_path() == d)
      return std::nullopt;
    d = d.parent_path();
  }
}

// No names means every session. Otherwise the result follows the file's order, not the caller's,
// and a repeated name counts once: asking for b, a, b where the file has a before b gives a, b.
Result<std::vector<SessionSpec>> selectSessions(const Project& project,
                                                const std::vector<std::string>& names) {
  if (names.empty())
    return project.sessions;
  const std::set<std::string> wanted(names.begin(), names.end());
  // One unknown name fails the whole selection. The set is sorted, so of several unknown names the
  // alphabetically first is reported.
  for (const auto& n : wanted) {
    if (std::none_of(project.sessions.begin(), project.sessions.end(),
                     [&](const SessionSpec& s) { return s.name == n; })) {
      std::string known;
      for (const auto& s : project.sessions)
        known += (known.empty() ? "" : ", ") + s.name;
      return Error{"no session " + quote(n) + " in " + project.path + " (it has " + known + ")"};
    }
  }
  std::vector<SessionSpec> out;
  for (const auto& s : project.sessions)
    if (wanted.count(s.name))
      out.push_back(s);
  return out;
}

} // namespace tarn::project
