// Feeds arbitrary argument vectors (the input split at NUL bytes) to a command's flag parser
// in its returning mode, and every argument to the integer reader. Besides crashes, leaks and
// hangs it checks the outcome's shape (status, message, what goes to stderr, the arguments
// left over), that a hidden default never shows, that parsing again gives the same outcome,
// and the integer reader against a plain reading of the same grammar.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "fuzz_check.h"

namespace {

using namespace tarn;
using fuzz::check;
using Kind = cli::ParseOutcome::Kind;

// Starts with a byte no quoting escape ends in and holds no backslash, so an escape next to
// text the input gave (a tab before "k_hidden...") cannot spell it in an error message.
constexpr std::string_view kHidden = "~hidden_default_value";

struct Flags {
  cli::FlagSet set{"fuzz", cli::OnParseError::Return};
  std::string& target = set.addString("target", "http://localhost:3000", "local target");
  std::string& key =
      set.addString("api-key", std::string(kHidden), "workspace key", cli::Listing::HideDefault);
  std::int64_t& port = set.addInt("port", 8080, "inspector port");
  std::int64_t& n = set.addInt("n", 0, "count\nover two lines");
  bool& on = set.addBool("insecure", "a switch");
  std::vector<std::string>& list = set.addList("add-header", "repeatable");
};

int digitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 99;
}

/// The integer grammar for texts without underscores, read with 128-bit arithmetic.
cli::IntParse referenceInt(std::string_view s) {
  using Err = cli::IntParse::Err;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty())
    return {Err::Syntax, 0};
  int base = 10;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  unsigned __int128 n = 0;
  for (char c : s) {
    if (digitValue(c) >= base)
      return {Err::Syntax, 0};
    n = n * static_cast<unsigned>(base) + static_cast<unsigned>(digitValue(c));
    if (n > std::numeric_limits<std::uint64_t>::max())
      return {Err::Range, 0}; // reported before anything later in the text
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (neg ? n > limit : n >= limit)
    return {Err::Range, 0};
  return {Err::None, neg ? static_cast<std::int64_t>(-n) : static_cast<std::int64_t>(n)};
}

void checkInt(std::string_view text) {
  const cli::IntParse got = cli::parseFlagInt(text);
  if (got.err != cli::IntParse::Err::None)
    check(got.value == 0, "int: value kept on an error");
  else
    check(cli::parseFlagInt(std::to_string(got.value)).value == got.value,
          "int: decimal form does not read back");
  if (text.find('_') != std::string_view::npos) {
    // Underscores only separate digits: removing them never changes an accepted value.
    if (got.err == cli::IntParse::Err::None) {
      std::string plain;
      for (char c : text)
        if (c != '_')
          plain += c;
      const cli::IntParse p = cli::parseFlagInt(plain);
      check(p.err == cli::IntParse::Err::None && p.value == got.value,
            "int: underscores change the value");
    }
    return;
  }
  const cli::IntParse want = referenceInt(text);
  check(got.err == want.err && got.value == want.value, "int: differs from the plain reading");
}

void checkOutcome(const Flags& f, const cli::ParseOutcome& out,
                  const std::vector<std::string>& args, std::string_view input) {
  switch (out.kind) {
  case Kind::Ok:
    check(out.exitStatus == 0 && out.message.empty() && out.stderrText.empty(),
          "ok: status, message or stderr");
    check(out.args.size() <= args.size() &&
              std::equal(out.args.begin(), out.args.end(), args.end() - out.args.size()),
          "ok: leftover arguments are not a suffix of the input");
    break;
  case Kind::Help:
    check(out.exitStatus == 0 && out.message.empty() && out.args.empty(), "help: shape");
    check(out.stderrText == f.set.listing(), "help: stderr is not the listing");
    break;
  case Kind::Error:
    check(out.exitStatus == 2 && !out.message.empty() && out.args.empty(), "error: shape");
    {
      // An unknown flag close to a known one gets one suggestion line after the listing.
      const std::string expected = out.message + "\n" + f.set.listing();
      const std::string_view rest = std::string_view(out.stderrText).substr(
          std::min(expected.size(), out.stderrText.size()));
      check(out.stderrText.starts_with(expected) &&
                (rest.empty() || (out.message.starts_with("flag provided but not defined: ") &&
                                  rest.starts_with("Did you mean --") && rest.ends_with("?\n") &&
                                  rest.find('\n') == rest.size() - 1)),
            "error: stderr is not message and listing");
    }
    break;
  }
  if (input.find(kHidden) == std::string_view::npos)
    check(out.stderrText.find(kHidden) == std::string::npos, "hidden default shown");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  if (args.size() == 1 && args[0].empty())
    args.clear();

  Flags f;
  const cli::ParseOutcome out = f.set.parse(args);
  checkOutcome(f, out, args, input);
  if (out.kind == Kind::Ok) {
    check(f.set.wasSet("target") || f.target == "http://localhost:3000", "target: default lost");
    check(f.set.wasSet("port") || f.port == 8080, "port: default lost");
    check(!f.set.wasSet("help") && !f.set.wasSet("nope"), "undefined flag reported as set");
  }

  // A second parse of the same arguments, on the same set and on a fresh one, agrees.
  Flags fresh;
  for (cli::FlagSet* s : {&f.set, &fresh.set}) {
    const cli::ParseOutcome again = s->parse(args);
    check(again.kind == out.kind && again.message == out.message && again.args == out.args &&
              again.stderrText == out.stderrText,
          "parse: a second parse differs");
  }
  check(fresh.target == f.target && fresh.key == f.key && fresh.port == f.port && fresh.n == f.n &&
            fresh.on == f.on && fresh.list == f.list,
        "parse: values differ between a reused and a fresh set");

  for (const std::string& a : args)
    checkInt(a);
  return 0;
}
