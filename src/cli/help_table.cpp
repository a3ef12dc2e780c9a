// The texts of `tarn help <command>`. A new command is one entry in commands(), a new flag
// one line in flags(); the flags of a command are printed grouped in the order the groups
// first appear below, each group in table order.
#include "cli/help.h"

namespace tarn::cli {

const std::vector<CommandHelp>& commandHelpTable() {
  static const std::vector<CommandHelp> commands = {
      {"login",
       "tarn login [--server URL] [--api-key KEY] [--grpc HOST:PORT]",
       "Proves a server URL and a workspace API key against the relay and saves them in "
       "~/.tarn/config.json (mode 0600), for every later command. What no flag gives is asked "
       "for; the key is read without echo.",
       {"tarn login --server https://relay.example.com --api-key tk_live_...",
        "tarn login --server http://127.0.0.1:8080 --grpc 127.0.0.1:8082"}},
      {"tunnel",
       "tarn tunnel [--port PORT] [--host HOST] [--subdomain NAME] [flags]",
       "Asks the relay for a public URL (a new ephemeral subdomain, or your reserved one with "
       "--subdomain) and forwards every webhook sent there to http://HOST:PORT on this machine, "
       "byte for byte, with the local answer going back to the sender. The banner names the "
       "public URL; while the session runs, the inspector on 127.0.0.1 shows each request.",
       {"tarn tunnel --port 3000", "tarn tunnel --port 3000 --subdomain dev-team --reconnect",
        "tarn tunnel --port 8080 --forward-timeout 0 --log-format json"}},
      {"listen",
       "tarn listen <sourceId> [--target URL] [flags]",
       "Bridges an existing inbound source of the workspace to a local target URL: every "
       "webhook the source receives is replayed against the target and answered with its "
       "response. The source id is required; it comes first or after the flags.",
       {"tarn listen src_01J... --target http://localhost:3000/webhooks",
        "tarn listen src_01J... --target https://localhost:8443 --ca-file ./dev-ca.pem"}},
      {"up",
       "tarn up [NAME...] [--file PATH] [--check] [flags]",
       "Runs every session of the project file (tarn.toml here or in a parent directory), or "
       "the named ones, in one process: one connection each, reconnecting unless the file says "
       "reconnect = false, one inspector and one log with each session's name. A session that "
       "cannot connect is reported and the others go on; Ctrl+C closes them all. --check "
       "prints the sessions and routes without connecting.",
       {"tarn up", "tarn up shop mail --file ./dev/tarn.toml", "tarn up --check"}},
      {"whoami",
       "tarn whoami [--server URL] [--api-key KEY]   (also: tarn status)",
       "Checks the configured credentials against the relay and prints a small JSON report: "
       "the configuration file, the server URL and the version.",
       {"tarn whoami", "TARN_API_KEY=tk_live_... tarn status"}},
      {"sign",
       "tarn sign <scheme> --secret-env VAR [--body FILE] [flags]",
       "Prints the signature headers a webhook provider would send with a body, the secret "
       "read from the environment variable named, so that a local handler's check can be "
       "tried.",
       {"tarn sign stripe --secret-env STRIPE_SECRET --body event.json"}},
      {"replay",
       "tarn replay FILE [--target URL | --routes] [--compare] [flags]",
       "Sends the requests of a recording (--record) or a HAR again, byte for byte, to a local "
       "target, without any relay, in their recorded order, one log line each. With --compare "
       "each answer is checked against the recorded one (status, headers but volatile ones, "
       "body), a diff is printed per differing request and then \"N same, N different\"; the "
       "status is 1 when any differ.",
       {"tarn replay morning.jsonl --target http://localhost:3000",
        "tarn replay morning.jsonl --compare --json-ignore id --status 2xx",
        "tarn replay morning.jsonl --routes --session shop"}},
      {"export",
       "tarn export FILE --har [--output PATH]",
       "Writes a recording (or a HAR) as a HAR 1.2 document that keeps the bytes: binary bodies "
       "in base64, header lines in order, a compressed answer both decoded and as sent.",
       {"tarn export morning.jsonl --har --output morning.har"}},
      {"inspect",
       "tarn inspect FILE [--target URL] [flags]",
       "Opens the inspector on a recording or a HAR, without a relay session: the page's "
       "views, filter, compare and Copy as curl, and replays against --target.",
       {"tarn inspect morning.har --target http://localhost:3000"}},
      {"version",
       "tarn version   (also: tarn -v, tarn --version)",
       "Prints the version, the build target and the commit label.",
       {}},
  };
  return commands;
}

const std::vector<FlagHelp>& flagHelpTable() {
  static const std::vector<FlagHelp> flags = {
      // commands, group, flag, text
      {"login whoami tunnel listen", "Connection", "--server URL",
       "relay server URL (default: the configured one, else http://localhost)"},
      {"login whoami tunnel listen", "Connection", "--api-key KEY",
       "workspace API key (default: the configured one; never printed)"},
      {"login tunnel listen", "Connection", "--grpc HOST:PORT",
       "the relay's gRPC address (default: configured, else derived from --server)"},
      {"tunnel listen", "Connection", "--transport NAME",
       "auto (gRPC, then WebSocket, then long polling), grpc, ws or poll"},
      {"tunnel", "Connection", "--subdomain NAME", "your reserved static subdomain"},
      {"tunnel listen", "Connection", "--reconnect",
       "open a lost session again instead of ending (--reconnect=false: not this time)"},
      {"tunnel listen", "Connection", "--max-retries N",
       "with --reconnect: failed attempts in a row before giving up (0 = no limit)"},
      {"tunnel listen", "Connection", "--verbose",
       "with --reconnect: each transport's reason after every failed attempt"},
      {"up replay", "Project", "--file PATH",
       "the project file (default: tarn.toml here or above)"},
      {"replay", "Project", "--routes",
       "send each request where its session's routes in the project file say"},
      {"replay", "Project", "--session NAME",
       "with --routes: the session of every request (default: the recorded one, else the only)"},
      {"up", "Project", "--check", "check the file, print its sessions and routes; no connection"},
      {"tunnel", "Forwarding", "--port PORT", "local port to forward to (default 3000)"},
      {"tunnel", "Forwarding", "--host HOST", "local host to forward to (default 127.0.0.1)"},
      {"listen", "Forwarding", "--target URL", "local target URL (default http://localhost:3000)"},
      {"replay inspect", "Forwarding", "--target URL",
       "local target URL (default: each request's own)"},
      {"replay", "Forwarding", "--concurrency N", "requests sent at once (default 1)"},
      {"replay", "Forwarding", "--resign SCHEME:ENVVAR",
       "sign each request afresh with the secret in ENVVAR (a scheme of tarn sign)"},
      {"tunnel listen", "Forwarding", "--route ROUTE",
       "[METHOD ]PATH=TARGET or =STATUS[:BODY]; the first match wins (repeatable)"},
      {"tunnel listen replay inspect", "Forwarding", "--forward-timeout DURATION",
       "time a forward may take, e.g. 25s, 2m (default 25s; 0 = no limit)"},
      {"tunnel listen replay inspect", "Forwarding", "--insecure",
       "do not verify an https target's certificate (the relay's still is)"},
      {"tunnel listen replay inspect", "Forwarding", "--ca-file FILE",
       "PEM bundle to verify an https target with, instead of the system's roots"},
      {"tunnel listen replay inspect", "Forwarding", "--host-header MODE",
       "Host sent to the target: rewrite (default), preserve or host[:port]"},
      {"tunnel listen replay inspect", "Forwarding", "--add-header \"Name: value\"",
       "set on every forwarded request (repeatable)"},
      {"tunnel listen replay inspect", "Forwarding", "--remove-header NAME",
       "dropped from every forwarded request (repeatable)"},
      {"replay", "Selection", "--only ID", "only the request with this id (repeatable)"},
      {"replay", "Selection", "--method METHOD", "only requests with this method (repeatable)"},
      {"replay", "Selection", "--path GLOB", "only requests whose path matches (repeatable)"},
      {"replay", "Selection", "--status CODE",
       "only requests recorded with this status, 404 or 5xx (repeatable)"},
      {"replay", "Comparison", "--compare", "check each answer against the recorded one"},
      {"replay", "Comparison", "--ignore-header NAME", "a header not compared (repeatable)"},
      {"replay", "Comparison", "--json-ignore PATH",
       "a JSON path not compared, e.g. data.id (repeatable)"},
      {"tunnel listen inspect up", "Inspector", "--inspector-port PORT",
       "port of the inspector on 127.0.0.1 (default 2019; 0 turns it off)"},
      {"tunnel listen inspect up", "Inspector", "--inspector-max-bytes N",
       "body bytes the inspector keeps before dropping its oldest requests"},
      {"tunnel listen up", "Output", "--log-format FORMAT",
       "text (default) for people, json for one object per line"},
      {"tunnel listen up", "Output", "--record FILE",
       "append every exchange to FILE, one JSON object per line"},
      {"replay", "Output", "--format FORMAT", "text (default), or json for one object per line"},
      {"export", "Output", "--har", "write a HAR 1.2 document"},
      {"export", "Output", "--output FILE", "file to write (mode 0600; default: standard output)"},
      {"export", "Output", "--target URL", "base URL of the entries (default: each request's own)"},
      {"tunnel listen", "Signatures", "--verify SCHEME:VAR",
       "check each request's signature with the secret in the environment variable VAR "
       "(stripe, standard-webhooks, svix, github, slack, shopify, hmac:HEADER[:sha256|sha1"
       "[:hex|base64[:PREFIX]]]); a verdict on every request, forwarded as it came"},
      {"sign", "Signing", "--secret-env VAR", "environment variable that holds the secret"},
      {"sign", "Signing", "--body FILE", "file with the body to sign (default: standard input)"},
      {"sign", "Signing", "--id ID",
       "message id for standard-webhooks and svix (default: a new one)"},
      {"sign", "Signing", "--timestamp SECONDS", "Unix time to sign at (default: now)"},
  };
  return flags;
}

} // namespace tarn::cli
