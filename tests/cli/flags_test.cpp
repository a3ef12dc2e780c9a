/*
 * Checks integer and duration parsing, the FlagSet built on named flags, and the search for the
 * nearest word. The add functions of a FlagSet return references; parse() changes the values
 * behind them, and the tests read the results there and in the ParseOutcome. Values stay in a set
 * after a parse, so table rows build a new set each time. Apart from the death test, the sets use
 * OnParseError::Return, which hands errors and help requests back to the caller instead of ending
 * the process.
 */
#include "cli/flags.h"
#include "cli/help.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using tarn::cli::FlagSet;
using tarn::cli::IntParse;
using tarn::cli::Listing;
using tarn::cli::OnParseError;
using tarn::cli::parseFlagInt;
using tarn::cli::ParseOutcome;
using Kind = ParseOutcome::Kind;
using Err = IntParse::Err;

// The negative side reaches one further than the positive: -9223372036854775808 is valid, while
// the same digits without the sign are out of range.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The value is compared only when err is None; the zeros in the failing rows are fillers and say
// nothing about what the parser leaves there.
struct IntCase {
  const char* in;
  Err err;
  std::int64_t value;
};

// The prefix selects the base, and a bare leading zero means octal: 017 is 1 * 8 + 7 = 15, while
// 08 is a syntax error. An underscore may stand between two digits or between the prefix and a
// digit, so 0x_1F is accepted but 1__0, 1_ and _1 are not. Range is for well-formed numbers that
// do not fit, Syntax for everything malformed.
TEST(FlagInt, Syntax) {
  const std::vector<IntCase> cases = {
      {"0", Err::None, 0},
      {"42", Err::None, 42},
      {"+42", Err::None, 42},
      {"-42", Err::None, -42},
      {"-0", Err::None, 0},
      {"0x1F90", Err::None, 8080},
      {"0X1f90", Err::None, 8080},
      {"-0x10", Err::None, -16},
      {"0o17", Err::None, 15},
      {"0O17", Err::None, 15},
      {"0b101", Err::None, 5},
      {"0B101", Err::None, 5},
      {"017", Err::None, 15},
      {"00", Err::None, 0},
      {"0x_1F", Err::None, 31},
      {"0_7", Err::None, 7},
      {"1_000", Err::None, 1000},
      {"-1_000_000", Err::None, -1000000},
      {"0b_1_0", Err::None, 2},
      {"9223372036854775807", Err::None, kMax},
      {"-9223372036854775808", Err::None, kMin},
      {"0x7fffffffffffffff", Err::None, kMax},
      {"-0x8000000000000000", Err::None, kMin},
      // Not numbers.
      {"", Err::Syntax, 0},
      {"+", Err::Syntax, 0},
      {"-", Err::Syntax, 0},
      {"--1", Err::Syntax, 0},
      {"+-1", Err::Syntax, 0},
      {"abc", Err::Syntax, 0},
      {" 1", Err::Syntax, 0},
      {"1 ", Err::Syntax, 0},
      {"1.0", Err::Syntax, 0},
      {"1e3", Err::Syntax, 0},
      {"_1", Err::Syntax, 0},
      {"1__0", Err::Syntax, 0},
      {"1_", Err::Syntax, 0},
      {"0x_", Err::Syntax, 0},
      {"0_x1", Err::Syntax, 0},
      {"0x", Err::Syntax, 0},
      {"0b", Err::Syntax, 0},
      {"0o", Err::Syntax, 0},
      {"08", Err::Syntax, 0},
      {"0b2", Err::Syntax, 0},
      {"0o8", Err::Syntax, 0},
      {"0x1g", Err::Syntax, 0},
      {"\xD9\xA1", Err::Syntax, 0}, // a non-ASCII digit
      // Beyond 64 bits, either sign, any base.
      {"9223372036854775808", Err::Range, 0},
      {"-9223372036854775809", Err::Range, 0},
      {"18446744073709551615", Err::Range, 0},
      {"18446744073709551616", Err::Range, 0},
      {"0x8000000000000000", Err::Range, 0},
      {"0xFFFFFFFFFFFFFFFFF", Err::Range, 0},
      {"-0b1_0000000000000000000000000000000000000000000000000000000000000001", Err::Range, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    IntParse p = parseFlagInt(c.in);
    EXPECT_EQ(p.err, c.err);
    if (c.err == Err::None) {
      EXPECT_EQ(p.value, c.value);
    }
  }
}

// The flags a tunnel-like command defines, with a key default that must never be listed.
struct Fixture {
  // Must stay the first member: members are initialised in the order of declaration, and the
  // references below are obtained by calling into this set.
  FlagSet fs{"tunnel", OnParseError::Return};
  std::int64_t& port = fs.addInt("port", 3000, "Local port to forward incoming webhooks to");
  std::string& host = fs.addString("host", "127.0.0.1", "Local host to forward to");
  std::string& key =
      fs.addString("api-key", "tk_live_secret", "Workspace API key", Listing::HideDefault);
};

// Expected state after a parse that succeeds. A flag missing from args keeps the default from
// Fixture, and rest holds the arguments that parse() left unread.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::int64_t port;
  std::string host;
  std::vector<std::string> rest;
};

TEST(FlagDuration, Table) {
  using namespace std::chrono_literals;
  // The second argument of parseFlagDuration is an inclusive upper limit: 24h passes and 24h1ms
  // does not. Parts add up, so 2m30s is 120000 + 30000 = 150000 ms. A unit is required except for
  // a plain 0, and a negative duration is a parse error, which leaves negative numbers free to
  // mark failures in this table.
  const struct {
    const char* in;
    long long ms; // -1: parse error, -2: out of range
  } rows[] = {
      {"0", 0},        {"0s", 0},         {"25s", 25000},
      {"500ms", 500},  {"1.5s", 1500},    {"2m30s", 150000},
      {"1h", 3600000}, {"24h", 86400000}, {".5s", 500},
      {"25", -1},      {"", -1},          {"-1s", -1},
      {"5x", -1},      {"s", -1},         {"1.s", 1000},
      {"1 s", -1},     {"24h1ms", -2},    {"99999999999999999999h", -2},
  };
  for (const auto& r : rows) {
    auto got = tarn::cli::parseFlagDuration(r.in, 24h);
    if (r.ms >= 0) {
      ASSERT_TRUE(got.ok()) << r.in << ": " << got.error().text;
      EXPECT_EQ(got->count(), r.ms) << r.in;
    } else {
      // The two kinds of failure have different texts, so a number too large for the limit must
      // not be reported as malformed.
      ASSERT_FALSE(got.ok()) << r.in;
      EXPECT_EQ(got.error().text, r.ms == -1 ? "parse error" : "value out of range") << r.in;
    }
  }
}

// A flag that needs a value takes the next argument whatever it looks like, even "-x" or "--".
// Parsing stops at the first argument that is not a flag and leaves it in the rest, along with all
// that follows; a "--" in that place also stops it but is dropped.
TEST(FlagSet, ParsesValues) {
  const std::vector<ParseCase> cases = {
      {"nothing", {}, 3000, "127.0.0.1", {}},
      {"two dashes, next argument", {"--port", "8080"}, 8080, "127.0.0.1", {}},
      {"one dash, equals", {"-port=8080"}, 8080, "127.0.0.1", {}},
      {"base prefix", {"--port=0x1F90"}, 8080, "127.0.0.1", {}},
      {"last value wins", {"--port", "1", "-port=2"}, 2, "127.0.0.1", {}},
      {"negative int as next argument", {"--port", "-5"}, -5, "127.0.0.1", {}},
      {"string takes a dashed next argument", {"--host", "-x"}, 3000, "-x", {}},
      {"string takes -- as its value", {"--host", "--"}, 3000, "--", {}},
      {"explicitly empty", {"--host="}, 3000, "", {}},
      {"equals inside the value", {"--host=a=b"}, 3000, "a=b", {}},
      {"stops at first non-flag",
       {"extra", "--port", "8080"},
       3000,
       "127.0.0.1",
       {"extra", "--port", "8080"}},
      {"leftovers after flags", {"--port", "1", "a", "-b"}, 1, "127.0.0.1", {"a", "-b"}},
      {"double dash ends flags", {"--", "--port", "1"}, 3000, "127.0.0.1", {"--port", "1"}},
      {"single dash is positional", {"-", "--port", "1"}, 3000, "127.0.0.1", {"-", "--port", "1"}},
      {"empty argument is positional", {"", "--port", "1"}, 3000, "127.0.0.1", {"", "--port", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each row, because a port set by one row would otherwise still be there when
    // the next expects the default.
    Fixture f;
    ParseOutcome r = f.fs.parse(c.args);
    ASSERT_EQ(r.kind, Kind::Ok) << r.stderrText;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.host, c.host);
    // No row passes this flag. Its default is only hidden from the listing and still has to be the
    // value in effect.
    EXPECT_EQ(f.key, "tk_live_secret");
    EXPECT_EQ(r.args, c.rest);
  }
}

TEST(FlagSet, RemembersWhatWasGiven) {
  Fixture f;
  ASSERT_EQ(f.fs.parse({"--host", "127.0.0.1"}).kind, Kind::Ok);
  EXPECT_TRUE(f.fs.wasSet("host")); // given, even though equal to the default
  EXPECT_FALSE(f.fs.wasSet("port"));
  // Asking about a name that was never defined is allowed and answers false.
  EXPECT_FALSE(f.fs.wasSet("nope"));
}

// The listing for Fixture, sorted by name although port is defined first. String defaults are
// quoted and integers are not. The api-key entry shows no default; since the tests below compare
// the complete text, a leaked key would make them fail.
const char kListing[] = "Usage of tunnel:\n"
                        "  -api-key string\n"
                        "    \tWorkspace API key\n"
                        "  -host string\n"
                        "    \tLocal host to forward to (default \"127.0.0.1\")\n"
                        "  -port int\n"
                        "    \tLocal port to forward incoming webhooks to (default 3000)\n";

// The message has no newline of its own. The text for stderr is the message, a newline, the
// listing and then after.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
  std::string after = ""; // after the listing: the nearest defined flag, when one is near
};

// Messages name the flag with one dash however it was typed, while a syntax error repeats the
// argument unchanged. Bad values are quoted with escapes, so a tab inside one shows as \t. An
// empty name, as in --=x, counts as bad syntax and not as an unknown flag.
TEST(FlagSet, Errors) {
  const std::vector<ErrorCase> cases = {
      {"unknown", {"--nope"}, "flag provided but not defined: -nope"},
      {"unknown with value", {"-nope=1"}, "flag provided but not defined: -nope"},
      {"names are case-sensitive",
       {"--Port", "1"},
       "flag provided but not defined: -Port",
       "Did you mean --port?\n"},
      {"unknown after a good flag", {"--port", "1", "--x"}, "flag provided but not defined: -x"},
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"no name", {"-=x"}, "bad flag syntax: -=x"},
      {"no name, two dashes", {"--=x"}, "bad flag syntax: --=x"},
      {"missing value at the end", {"--port"}, "flag needs an argument: -port"},
      {"missing string value", {"--host", "x", "-host"}, "flag needs an argument: -host"},
      {"not a number", {"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {"empty number", {"--port="}, "invalid value \"\" for flag -port: parse error"},
      {"value is quoted", {"--port=8\t0"}, "invalid value \"8\\t0\" for flag -port: parse error"},
      {"too big",
       {"--port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ParseOutcome r = f.fs.parse(c.args);
    EXPECT_EQ(r.kind, Kind::Error);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.stderrText, c.message + "\n" + kListing + c.after);
  }
}

// Fixture defines neither h nor help, so the set itself must recognise them. A value attached to
// them is ignored: --help=false still asks for help. The listing comes without an error line
// before it, and the status is 0.
TEST(FlagSet, HelpRequests) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"--help=false"}, {"--port", "1", "-h"},
  };
  for (const auto& args : cases) {
    // back() needs a non-empty list, so every row must hold at least one argument.
    SCOPED_TRACE(args.back());
    Fixture f;
    ParseOutcome r = f.fs.parse(args);
    EXPECT_EQ(r.kind, Kind::Help);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.stderrText, kListing);
  }
}

TEST(FlagSet, ListingFormat) {
  FlagSet fs("demo", OnParseError::Return);
  // Defined out of order: the listing sorts by name.
  fs.addString("zeta", "", "Empty default shows none");
  // A zero integer and an empty string count as having no default worth showing. That differs from
  // HideDefault, which suppresses a default that is not zero, as for hidden-int below.
  fs.addInt("alpha", 0, "Zero default shows none");
  fs.addInt("neg", -7, "Negative");
  fs.addString("quoted", "a\"b\n\xC2\xA0", "Needs escapes");
  // Each line of the description gets the same indent, and the default follows the last one.
  fs.addString("multi", "x", "First line\nsecond line");
  fs.addInt("hidden-int", 5, "Hidden", Listing::HideDefault);
  EXPECT_EQ(fs.listing(), "Usage of demo:\n"
                          "  -alpha int\n"
                          "    \tZero default shows none\n"
                          "  -hidden-int int\n"
                          "    \tHidden\n"
                          "  -multi string\n"
                          "    \tFirst line\n"
                          "    \tsecond line (default \"x\")\n"
                          "  -neg int\n"
                          "    \tNegative (default -7)\n"
                          "  -quoted string\n"
                          "    \tNeeds escapes (default \"a\\\"b\\n\\u00a0\")\n"
                          "  -zeta string\n"
                          "    \tEmpty default shows none\n");
  // The listing shows defaults, not values a parse has set.
  ASSERT_EQ(fs.parse({"--zeta", "set", "--neg=1"}).kind, Kind::Ok);
  // Works only while no description in this set contains the letters "set".
  EXPECT_EQ(fs.listing().find("set"), std::string::npos);
  EXPECT_NE(fs.listing().find("(default -7)"), std::string::npos);
}

TEST(FlagSet, SwitchesAndRepeatedFlags) {
  // When error is filled in, only the outcome and its message are checked; on, headers and rest
  // then count for nothing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool on;
    std::vector<std::string> headers;
    std::vector<std::string> rest;
    std::string error; // empty: parses
  } cases[] = {
      {"neither", {}, false, {}, {}, ""},
      {"switch alone", {"--insecure"}, true, {}, {}, ""},
      {"switch never takes the next argument", {"-insecure", "false"}, true, {}, {"false"}, ""},
      {"switch with a value", {"--insecure=true", "--insecure=0"}, false, {}, {}, ""},
      {"repeated in order",
       {"--add", "B: 2", "-add=A: 1", "--add", "B: 3"},
       false,
       {"B: 2", "A: 1", "B: 3"},
       {},
       ""},
      {"bad switch value",
       {"--insecure=yes"},
       false,
       {},
       {},
       "invalid boolean value \"yes\" for -insecure: parse error"},
      {"checked value",
       {"--add", "A: 1", "--add", "no colon"},
       false,
       {},
       {},
       "invalid value \"no colon\" for flag -add: want a colon"},
      {"repeated flag needs its value", {"--add"}, false, {}, {}, "flag needs an argument: -add"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet fs("demo", OnParseError::Return);
    // A switch takes a value only through an equals sign, so in "-insecure false" the word false
    // is left as a positional argument. When the switch is repeated the last value wins: true and
    // then 0 gives false.
    bool& on = fs.addBool("insecure", "Skip the check");
    auto& headers = fs.addList("add", "Header to add (repeatable)");
    // The function returns an empty string to accept a value, or else the reason, which ends the
    // error message. It applies to each value of a repeated flag: "A: 1" passes and the "no colon"
    // after it fails the parse.
    fs.check("add", [](std::string_view v) {
      return v.find(':') == std::string_view::npos ? std::string("want a colon") : std::string();
    });
    ParseOutcome r = fs.parse(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(r.kind, Kind::Error);
      EXPECT_EQ(r.exitStatus, 2);
      EXPECT_EQ(r.message, c.error);
      continue;
    }
    ASSERT_EQ(r.kind, Kind::Ok) << r.stderrText;
    EXPECT_EQ(on, c.on);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(r.args, c.rest);
  }
  // A switch is listed without a type and without a default. A repeatable flag is listed as a
  // plain string, with no default either.
  FlagSet fs("demo", OnParseError::Return);
  fs.addBool("insecure", "Skip the check");
  fs.addList("add", "Header to add (repeatable)");
  EXPECT_EQ(fs.listing(), "Usage of demo:\n"
                          "  -add string\n"
                          "    \tHeader to add (repeatable)\n"
                          "  -insecure\n"
                          "    \tSkip the check\n");
}

// The default mode ends the process: errors with status 2, help with 0, both on stderr.
TEST(FlagSetDeathTest, ExitMode) {
  // In this style the child starts the test program again and runs up to the death test, instead
  // of continuing from a bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parse = [](std::vector<std::string> args) {
    FlagSet fs("tunnel");
    fs.addInt("port", 3000, "Local port to forward incoming webhooks to");
    fs.parse(args);
    std::exit(42); // reached only when parse returned
  };
  // The pattern is matched against the child's stderr. The leading ^ means nothing may be printed
  // before the error, and the "^$" in the last case means a successful parse prints nothing.
  // Status 42 shows that parse() returned, since its own exits use 0 and 2.
  EXPECT_EXIT(parse({"--nope"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of tunnel:\n  -port int\n");
  EXPECT_EXIT(parse({"--port", "x"}), ::testing::ExitedWithCode(2), "parse error");
  EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(0), "^Usage of tunnel:\n  -port int\n");
  EXPECT_EXIT(parse({"--port", "1"}), ::testing::ExitedWithCode(42), "^$");
}

} // namespace

namespace {

// Both bounds are inclusive. The check works on the parsed number, so 0x1_0000 is refused as
// 65536, but the message quotes the argument as typed. The wording is the same as for a number
// beyond 64 bits.
TEST(FlagSet, RangeOfAnIntFlag) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"0", true, 0},      {"65535", true, 65535}, {"0xFFFF", true, 65535},
      {"65536", false, 0}, {"-1", false, 0},       {"0x1_0000", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    FlagSet fs("t", OnParseError::Return);
    auto& port = fs.addInt("port", 3000, "p");
    fs.setRange("port", 0, 65535);
    ParseOutcome r = fs.parse({"--port", c.in});
    if (c.ok) {
      EXPECT_EQ(r.kind, Kind::Ok);
      EXPECT_EQ(port, c.value);
    } else {
      EXPECT_EQ(r.kind, Kind::Error);
      EXPECT_EQ(r.exitStatus, 2);
      EXPECT_EQ(r.message,
                "invalid value \"" + std::string(c.in) + "\" for flag -port: value out of range");
    }
  }
}

} // namespace

namespace {

// An exact match gives no suggestion, since there is nothing to correct. Swapped letters (statsu),
// one missing or extra letter and a wrong capital are near enough. A mere beginning such as "lis"
// is not, although listen starts with it.
TEST(ClosestMatch, Table) {
  const std::vector<std::string> words = {"login",  "tunnel",  "listen", "whoami",
                                          "status", "version", "help"};
  const struct {
    const char* word;
    const char* want; // null: none
  } rows[] = {
      {"tunel", "tunnel"},   {"tunnle", "tunnel"}, {"lsiten", "listen"}, {"Tunnel", "tunnel"},
      {"whoamii", "whoami"}, {"hlep", "help"},     {"tunnel", nullptr},  {"x", nullptr},
      {"", nullptr},         {"bogus", nullptr},   {"statsu", "status"}, {"lis", nullptr},
  };
  for (const auto& r : rows) {
    auto got = tarn::cli::closestMatch(r.word, words);
    if (r.want) {
      // value_or turns a missing suggestion into an ordinary mismatch instead of reading an empty
      // optional.
      EXPECT_EQ(got.value_or("<none>"), r.want) << r.word;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when got holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(got) << r.word << " -> " << *got;
    }
  }
  EXPECT_FALSE(tarn::cli::closestMatch(std::string(100000, 'a'), words));
}

} // namespace
