// The headers a forwarded request carries: the relayed ones as the standard forwarding sends
// them, then the user's Host choice, removals and additions.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/base.h"
#include "forwarder/detail.h"

namespace tarn::forwarder::detail {
namespace {

// Preserve counts as a change even when no Host was relayed; outgoingHeaders then takes the long
// path and may still leave `sent` unset.
bool changesHeaders(const ForwardOptions& o) {
  return o.host != HostHeader::Rewrite || !o.removeHeaders.empty() || !o.addHeaders.empty();
}

/// The relayed Host, whatever the case of its name; nullptr when there is none.
const std::string* relayedHost(const std::optional<HeaderMap>& relayed) {
  if (!relayed)
    return nullptr;
  // Searches the relayed map itself, because outgoingHeaders drops "host" from its canonical map
  // as a hop-by-hop name.
  for (const auto& [name, value] : *relayed)
    if (name.size() == 4 && asciiLower(name) == "host")
      return &value;
  return nullptr;
}

/// Header lines with their names lower-cased, several values of one name joined.
HeaderMap joined(const http::HeaderList& lines) {
  HeaderMap out;
  for (const auto& [name, value] : lines) {
    auto [it, fresh] = out.try_emplace(asciiLower(name), value);
    if (!fresh)
      it->second += ", " + value;
  }
  return out;
}

} // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!isHttpToken(name))
    return out;
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // A dash starts a new word and other letters are lowered, so "ETAG" becomes "Etag".
    upper = c == '-';
  }
  return out;
}

http::HeaderList outgoingHeaders(const std::optional<HeaderMap>& relayed,
                                 const ForwardOptions& options, std::string_view authority,
                                 std::shared_ptr<const SentHeaders>& sent) {
  if (!changesHeaders(options)) {
    // Every request takes this way: no map, the canonical names made once. Ordered and
    // de-duplicated as the map below would: by name, the last of names alike kept.
    http::HeaderList out;
    if (!relayed)
      return out;
    out.reserve(relayed->size());
    for (const auto& [name, value] : *relayed)
      if (!isHopByHop(name))
        out.emplace_back(canonicalHeaderName(name), value);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto kept = std::unique(out.rbegin(), out.rend(),
                            [](const auto& a, const auto& b) { return a.first == b.first; });
    out.erase(out.begin(), kept.base());
    return out;
  }

  // Setting replaces: names that canonicalise alike end up as one header.
  std::map<std::string, const std::string*> canonical;
  if (relayed)
    for (const auto& [name, value] : *relayed)
      if (!isHopByHop(name))
        canonical[canonicalHeaderName(name)] = &value;

  http::HeaderList out;
  http::HeaderList standard;
  for (const auto& [name, value] : canonical)
    standard.emplace_back(name, *value);
  for (const auto& name : options.removeHeaders)
    canonical.erase(canonicalHeaderName(name));
  for (const auto& [name, value] : options.addHeaders)
    canonical.erase(canonicalHeaderName(name));

  std::string host(authority);
  bool hostChosen = false;
  if (options.host == HostHeader::Literal) {
    host = options.hostLiteral;
    hostChosen = true;
  } else if (const std::string* h = relayedHost(relayed);
             h && options.host == HostHeader::Preserve) {
    host = *h;
    hostChosen = true;
  }
  if (hostChosen)
    out.emplace_back("Host", host);
  for (const auto& [name, value] : canonical)
    out.emplace_back(name, *value);
  for (const auto& [name, value] : options.addHeaders)
    out.emplace_back(canonicalHeaderName(name), value);

  SentHeaders s;
  s.Headers = joined(out);
  s.Headers.try_emplace("host", host);
  s.HostChosen = hostChosen;
  const HeaderMap before = joined(standard);
  for (const auto& [name, value] : before) {
    auto it = s.Headers.find(name);
    if (it == s.Headers.end())
      s.Removed.push_back(name);
    else if (it->second != value)
      s.Rewritten.push_back(name);
  }
  for (const auto& [name, value] : s.Headers)
    if (name != "host" && !before.contains(name))
      s.Added.push_back(name);
  if (hostChosen) {
    const std::string* h = relayedHost(relayed);
    if (!h)
      s.Added.push_back("host");
    else if (*h != host)
      s.Rewritten.push_back("host");
  }
  if (hostChosen || !s.Added.empty() || !s.Rewritten.empty() || !s.Removed.empty())
    sent = std::make_shared<const SentHeaders>(std::move(s));
  return out;
}

} // namespace tarn::forwarder::detail
