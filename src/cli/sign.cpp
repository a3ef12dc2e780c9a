// tarn sign: the signature headers a provider would send with a body, one "Name: value"
// line each, for curl's -H @file (or -H @-).
#include "cli/commands.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/base.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/signing.h"
#include "signature/signature.h"

namespace tarn::cli {
namespace {

constexpr std::string_view kNoScheme =
    "Error: a signature scheme is required. Usage: tarn sign SCHEME --secret-env VAR "
    "[--body FILE]\n";
constexpr std::string_view kNoSecretEnv =
    "Error: --secret-env is required: the environment variable that holds the secret.\n";
constexpr std::string_view kStdinTerminal =
    "Error: no body: pass --body FILE, or pipe the body in.\n";
// A relayed body is at most 16 MiB; a body to sign for one is no larger.
constexpr std::size_t kMaxBody = 16u * 1024 * 1024;

[[noreturn]] void fail(std::string_view message) {
  writeErr(message);
  std::exit(1);
}

// Returns the bytes without trimming even a final newline, since the signature is made over
// exactly these bytes. Failures end the process here, so the caller has no error to test for.
std::string readBody(const std::string& path) {
  if (!path.empty() && path != "-") {
    const SmallFile f = readSmallFile(path, kMaxBody);
    if (f.tooLarge)
      fail("Error: --body " + quote(path) + ": larger than 16 MiB\n");
    if (f.err != 0)
      fail("Error: --body " + quote(path) + ": " + std::strerror(f.err) + "\n");
    // By now size and errno have been ruled out as causes, so a missing text is reported as a file
    // of the wrong kind. This test also guards the dereference below.
    if (!f.text)
      fail("Error: --body " + quote(path) + ": not a regular file\n");
    return *f.text;
  }
  // On a terminal the read below would wait silently for typed input. An explicit "--body -" takes
  // this path too.
  if (::isatty(STDIN_FILENO) == 1)
    fail(kStdinTerminal);
  std::string body;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0)
      return body;
    if (n < 0) {
      // A signal that arrives before any data interrupts the read without ending the input, so the
      // read is tried again.
      if (errno == EINTR)
        continue;
      fail(std::string("Error: reading the body from standard input: ") + std::strerror(errno) +
           "\n");
    }
    body.append(buf, static_cast<std::size_t>(n));
    // Tested after each read, so an endless stream is stopped at most one 64 KiB buffer past the
    // limit. A body of exactly 16777216 bytes is still accepted.
    if (body.size() > kMaxBody)
      fail("Error: the body on standard input is larger than 16 MiB\n");
  }
}

} // namespace

int runSign(std::vector<std::string> args) {
  std::string word;
  // The scheme word may stand before or after the flags. A leading one is taken off before the
  // flags are parsed; otherwise the first positional argument left over by the parser is used.
  if (!args.empty() && (args.front().empty() || args.front()[0] != '-')) {
    word = args.front();
    args.erase(args.begin());
  }
  FlagSet fs("sign");
  auto& secretEnv =
      fs.addString("secret-env", "", "Environment variable that holds the signing secret");
  auto& bodyFile = fs.addString("body", "", "File with the body to sign (default: standard input)");
  auto& id =
      fs.addString("id", "", "Message id for standard-webhooks and svix (default: a new one)");
  auto& timestamp = fs.addInt("timestamp", 0, "Unix time to sign at, in seconds (default: now)");
  fs.setRange("timestamp", 0, 999'999'999'999);
  // An empty string from the check means the value is accepted. Spaces need a test of their own
  // here, in addition to the rules for a header value.
  fs.check("id", [](std::string_view v) {
    return isHttpFieldValue(v) && v.find(' ') == std::string_view::npos ? std::string()
                                                                        : "parse error";
  });
  ParseOutcome parsed = fs.parse(args);
  if (word.empty() && !parsed.args.empty())
    word = parsed.args.front();
  if (word.empty())
    fail(kNoScheme);
  auto scheme = signature::parseScheme(word);
  if (!scheme.ok())
    fail("Error: " + scheme.error().text + "\n");
  if (secretEnv.empty())
    fail(kNoSecretEnv);
  auto key = loadSigningKey(*scheme, secretEnv);
  if (!key.ok())
    fail("Error: " + key.error().text + "\n");

  // The body is read last, so a wrong scheme or an unusable secret is reported without first
  // waiting for standard input.
  const std::string body = readBody(bodyFile);
  // Asks whether the flag was given instead of comparing with 0, so that "--timestamp 0" signs at
  // the Unix epoch and not at the current time.
  const auto at = fs.wasSet("timestamp")
                      ? std::chrono::system_clock::time_point(std::chrono::seconds(timestamp))
                      : std::chrono::system_clock::now();
  auto headers = signature::sign(body, key->scheme, key->secret, at, id);
  if (!headers.ok())
    fail("Error: " + headers.error().text + "\n");
  // Collected in one string after signing has succeeded, so a run that fails to sign prints no
  // headers.
  std::string out;
  for (const auto& [name, value] : *headers)
    out += name + ": " + value + "\n";
  writeOut(out);
  return 0;
}

} // namespace tarn::cli
