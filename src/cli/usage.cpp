#include "cli/usage.h"

#include "cli/build_info.h"
#include "cli/output.h"

namespace tarn::cli {

std::string usageText() {
  std::string s;
  s.reserve(1024);
  s += "tarn ";
  s += kVersion;
  s += " \u2014 Native CLI for Tarn Webhook Infrastructure\n"
       "\n"
       "USAGE:\n"
       "  tarn <command> [flags]\n"
       "\n"
       "COMMANDS:\n"
       "  login      Authenticate with your Tarn workspace API key\n"
       "  tunnel     Forward live webhooks over an encrypted tunnel to localhost\n"
       "  listen     Bridge an existing Tarn Inbound Source directly to localhost\n"
       "  whoami     Verify current CLI credentials and server connection\n"
       "  sign       Print a webhook provider's signature headers for a body\n"
       "  replay     Send a recording's (or a HAR's) requests to localhost again\n"
       "  export     Write a recording as a HAR document that keeps the bytes\n"
       "  inspect    Open the inspector on a recording or a HAR, without a relay\n"
       "  version    Print version and build architecture\n"
       "\n"
       "EXAMPLES:\n"
       "  tarn login --server ";
  s += kExampleServerUrl;
  s += " --api-key ";
  s += kExampleApiKey;
  s += "\n"
       "  tarn tunnel --port 3000\n"
       "  tarn tunnel --port 3000 --subdomain dev-team\n"
       "  tarn listen src_01J... --target http://localhost:3000/webhooks\n"
       "\n"
       "PROTOCOLS:\n"
       "  Automatic fallback cascade: gRPC (HTTP/2) -> WebSocket (HTTP/1.1) -> HTTPS Poll.\n"
       "  Local RAM-only web inspector runs at http://localhost:2019 while connected.\n";
  return s;
}

std::string versionLine() {
  std::string s = "tarn ";
  s += kVersion;
  s += " (";
  s += kTargetOs;
  s += "/";
  s += kTargetArch;
  s += ", commit ";
  s += kCommit;
  s += ")\n";
  return s;
}

// The word `foo` gives "Unknown command: foo" and a blank line, which sets the message apart from
// text written after it.
std::string unknownCommandMessage(std::string_view word) {
  std::string s = "Unknown command: ";
  s += word;
  s += "\n\n";
  return s;
}

void printHelp() {
  writeOut(usageText());
}

} // namespace tarn::cli
