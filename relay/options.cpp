/*
 * Builds the relay's configuration from its command line, with two environment variables as
 * fallback. parseRelayArgs walks the arguments once, splits each into a name and a value, and
 * hands the value to a small parser that returns a Status; the first failure ends the parse. The
 * environment is consulted only after the loop, once it is known which flags were given.
 */
#include "relay/options.h"

#include <charconv>

namespace tarn::relay {

// The defaults and flags named here are kept by hand: the two ports must match those set at the
// top of parseRelayArgs, and a new flag that takes a value also needs an entry in its kValued
// list.
const char* const kRelayUsage =
    R"(Usage: tarn-relay [flags]

A small stand-in relay for trying tarn locally. It accepts tunnel sessions on its API
listener and relays every request that reaches its public ingress to the session named by
the request's Host or path:

  http://<sub>.<public-host>:<ingress-port>/<path>       tunnel session, by subdomain
  http://127.0.0.1:<ingress-port>/t/<sub>/<path>          tunnel session, by path
  http://127.0.0.1:<ingress-port>/s/<source-id>/<path>    listen session of a source

Flags (a value follows "=" or comes as the next argument):
  --api-addr HOST:PORT      relay API listener: probe, long polling, WebSocket
                            (default 127.0.0.1:8080)
  --ingress-addr HOST:PORT  public ingress listener (default 127.0.0.1:8081)
  --keys KEY[,KEY...]       accepted workspace API keys; default: $TARN_RELAY_KEYS
                            (comma-separated). Required: no key is built in.
  --reserve SUB=KEY         reserve static subdomain SUB for KEY (repeatable; default
                            $TARN_RELAY_RESERVED, comma-separated SUB=KEY pairs)
  --source ID[=KEY]         a known inbound source for listen sessions, optionally owned by
                            one key (repeatable)
  --public-host HOST        host that subdomain URLs are formed under (default localhost)
  --timeout SECONDS         how long the ingress waits for the client's answer before it
                            answers 504 (default 30)
  --threads N               I/O threads (default 4)
  --quiet                   no log line per relayed request
  -h, --help                show this text
)";

namespace {

// Splits at commas, trims spaces and tabs from each item and drops the empty ones: " a, b,,c"
// gives a, b and c. An empty string, as from an unset variable, gives an empty list.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t comma = s.find(',', start);
    std::string item =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.erase(item.begin());
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.pop_back();
    if (!item.empty())
      out.push_back(item);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return out;
}

// Splits at the last colon, so that an IPv6 host keeps its own: "[::1]:9000" becomes host ::1,
// brackets removed, and port 9000. An empty host, as in ":9000", means 127.0.0.1. Port 0 is
// accepted. `host` and `port` are written only once both parts have passed.
Status parseAddr(const std::string& flag, const std::string& v, std::string& host,
                 unsigned short& port) {
  const std::size_t colon = v.rfind(':');
  if (colon == std::string::npos)
    return Error{"--" + flag + ": want HOST:PORT, got \"" + v + "\""};
  std::string h = v.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  const std::string p = v.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // from_chars stops at the first character that is no digit, so comparing `end` with the end of
  // the text is what refuses "80x"; a number too large for `unsigned` shows in `ec`.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535)
    return Error{"--" + flag + ": bad port \"" + p + "\""};
  host = h.empty() ? "127.0.0.1" : h;
  port = static_cast<unsigned short>(value);
  return {};
}

// Accepts 1 to `max` inclusive and leaves `out` alone on failure.
Status parsePositive(const std::string& flag, const std::string& v, long max, long& out) {
  long value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value < 1 || value > max)
    return Error{"--" + flag + ": want a whole number from 1 to " + std::to_string(max) +
                 ", got \"" + v + "\""};
  out = value;
  return {};
}

// Cuts at the first "=", so a key may contain more of them: "demo=a=b" reserves demo for the key
// "a=b". Both sides must be non-empty. A later entry for the same subdomain replaces the earlier
// one. The error leaves the item out because it may hold a key.
Status addReserved(RelayConfig& cfg, const std::string& item) {
  const std::size_t eq = item.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
    return Error{"--reserve: want SUB=KEY"};
  cfg.hub.reserved[item.substr(0, eq)] = item.substr(eq + 1);
  return {};
}

} // namespace

Result<RelayArgs> parseRelayArgs(const std::vector<std::string>& args,
                                 const std::function<std::string(const char*)>& getenv) {
  RelayArgs out;
  RelayConfig& cfg = out.config;
  cfg.apiPort = 8080;
  cfg.ingressPort = 8081;
  bool keysGiven = false;
  bool reservedGiven = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // One dash or two are equivalent, so "-quiet" works like "--quiet".
    if (a.rfind("--", 0) == 0)
      a.erase(0, 2);
    else if (a.rfind('-', 0) == 0)
      a.erase(0, 1);
    else
      return Error{"unexpected argument \"" + args[i] + "\""};
    std::string name = a;
    std::optional<std::string> value;
    // Only the first "=" separates name from value: "--reserve=demo=k1" gives the name "reserve"
    // and the value "demo=k1".
    if (const std::size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    // Returns before the check for API keys, so help works with nothing configured. Flags to its
    // left have already been parsed and can still fail.
    if (name == "h" || name == "help") {
      out.help = true;
      return out;
    }
    if (name == "quiet") {
      out.quiet = true;
      continue;
    }
    static const char* const kValued[] = {"api-addr", "ingress-addr", "keys",    "reserve",
                                          "source",   "public-host",  "timeout", "threads"};
    // Checked before a value is fetched, so that an unknown flag is reported as unknown and not as
    // lacking a value.
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued))
      return Error{"unknown flag \"" + args[i] + "\""};
    if (!value) {
      if (i + 1 >= args.size())
        return Error{"flag --" + name + " needs a value"};
      // Takes the next argument whatever it looks like, even with a leading dash, and moves `i`
      // past it.
      value = args[++i];
    }
    Status st;
    if (name == "api-addr") {
      st = parseAddr(name, *value, cfg.apiAddress, cfg.apiPort);
    } else if (name == "ingress-addr") {
      st = parseAddr(name, *value, cfg.ingressAddress, cfg.ingressPort);
    } else if (name == "keys") {
      // Set even when the list turns out empty: `--keys ""` then ends in the "no API keys" error
      // and does not fall back to the environment. A repeated --keys replaces the earlier list.
      keysGiven = true;
      cfg.hub.apiKeys = splitList(*value);
    } else if (name == "reserve") {
      reservedGiven = true;
      st = addReserved(cfg, *value);
    } else if (name == "source") {
      const std::size_t eq = value->find('=');
      if (value->empty() || eq == 0)
        st = Error{"--source: want ID or ID=KEY"};
      else if (eq == std::string::npos)
        cfg.hub.sources[*value] = "";
      else
        cfg.hub.sources[value->substr(0, eq)] = value->substr(eq + 1);
    } else if (name == "public-host") {
      if (value->empty())
        st = Error{"--public-host must not be empty"};
      cfg.hub.publicHost = *value;
    } else if (name == "timeout") {
      long secs = 0;
      st = parsePositive(name, *value, 3600, secs);
      // On a failed parse this stores 0, but the check of `st` below returns the error and `out`
      // is discarded; the same goes for the thread count.
      cfg.relayTimeout = std::chrono::seconds(secs);
    } else if (name == "threads") {
      long n = 0;
      st = parsePositive(name, *value, 64, n);
      cfg.threads = static_cast<int>(n);
    }
    if (!st.ok())
      return st.error();
  }

  if (!keysGiven)
    cfg.hub.apiKeys = splitList(getenv("TARN_RELAY_KEYS"));
  if (cfg.hub.apiKeys.empty())
    return Error{"no API keys: pass --keys or set TARN_RELAY_KEYS"};
  // One --reserve is enough to make the variable ignored; the two are not merged.
  if (!reservedGiven)
    for (const std::string& item : splitList(getenv("TARN_RELAY_RESERVED")))
      if (Status st = addReserved(cfg, item); !st.ok())
        return Error{"TARN_RELAY_RESERVED: want SUB=KEY pairs"};
  return out;
}

} // namespace tarn::relay
