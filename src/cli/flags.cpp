/*
 * Turns a command's arguments into typed flag values. A caller defines its flags first and keeps
 * the references it gets back; a parse then writes into those same entries, so the references are
 * read after it. The first argument that fails ends the parse with a message and the full listing.
 * Mistakes in defining flags abort the process, while a user's mistakes come back as an outcome or
 * end the process, depending on the set's mode.
 */
#include "cli/flags.h"

#include "base/base.h"
#include "cli/help.h"
#include "cli/output.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace tarn::cli {
namespace {

constexpr std::string_view kErrParse = "parse error";
constexpr std::string_view kErrRange = "value out of range";

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

/// Underscores may only separate digits (a base prefix counts as a digit): "0x_1F" and
/// "1_000" pass, "_1", "1__0" and "1_" do not.
bool underscoresOk(std::string_view s) {
  char saw = '^'; // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+'))
    s.remove_prefix(1);
  bool hex = false;
  // Only a prefix of 0x lets the letters a to f count as digits in the scan below.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0')
        return false;
      saw = '_';
      continue;
    }
    if (saw == '_')
      return false;
    saw = '!';
  }
  return saw != '_';
}

// Only these spellings count, so "yes", "on" and "tRUE" give nullopt, which the parse reports as
// an error.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t)
      return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f)
      return false;
  return std::nullopt;
}

} // namespace

// Reads an optional sign, an optional base prefix and the digits, gathering the magnitude unsigned
// and applying the sign last. "0x1F" is 31, "010" is 8 because a leading zero means octal, and
// "08" is a syntax error because 8 is no octal digit.
IntParse parseFlagInt(std::string_view text) {
  using Err = IntParse::Err;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty())
    return {Err::Syntax, 0};

  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it; "0x" alone is octal "x", a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" also comes here: nothing is left after the prefix, the digit loop does not run,
      // and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits. In base 16 it is 2^60, since 2^60
  // * 16 is 2^64.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {Err::Syntax, 0};
    }
    if (d >= base)
      return {Err::Syntax, 0};
    // An overflow is reported as soon as it happens, before anything later in the text.
    if (n >= cutoff)
      return {Err::Range, 0};
    n *= base;
    // The product fits, but adding the digit can still wrap around. In base 10,
    // 18446744073709551610 + 9 wraps to 3, which is smaller than n and so shows the overflow.
    std::uint64_t n1 = n + d;
    if (n1 < n)
      return {Err::Range, 0};
    n = n1;
  }
  // The check takes the whole text, not `s`, because the prefix already removed from `s` is what
  // permits the underscore in "0x_1F".
  if (underscores && !underscoresOk(text))
    return {Err::Syntax, 0};

  // A negative number may reach 2^63 but a positive one only 2^63 - 1. That one extra magnitude
  // has no positive int64 form, so it is returned as the minimum directly instead of being
  // negated.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!neg && n >= kLimit)
    return {Err::Range, 0};
  if (neg && n > kLimit)
    return {Err::Range, 0};
  if (neg)
    return {Err::None,
            n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n)};
  return {Err::None, static_cast<std::int64_t>(n)};
}

// Adds up number and unit pairs: "1m30s" is 60,000 + 30,000 = 90,000 ms, and "1.5s" is 1,500. Only
// a bare "0" may go without a unit. There is no sign, so "-5s" fails for want of digits.
Result<std::chrono::milliseconds> parseFlagDuration(std::string_view text,
                                                    std::chrono::milliseconds max) {
  const Error syntax{std::string(kErrParse)};
  if (text == "0")
    return std::chrono::milliseconds(0);
  if (text.empty())
    return syntax;
  double total = 0; // milliseconds
  while (!text.empty()) {
    std::size_t i = 0;
    double number = 0;
    bool digits = false;
    for (; i < text.size() && isDigit(text[i]); ++i, digits = true)
      number = number * 10 + (text[i] - '0');
    if (i < text.size() && text[i] == '.') {
      double scale = 0.1;
      for (++i; i < text.size() && isDigit(text[i]); ++i, digits = true, scale /= 10)
        number += (text[i] - '0') * scale;
    }
    if (!digits)
      return syntax;
    // The unit runs up to the next digit or point, so "ms" is read whole and never as "m" followed
    // by "s".
    std::size_t end = i;
    while (end < text.size() && !isDigit(text[end]) && text[end] != '.')
      ++end;
    const std::string_view unit = text.substr(i, end - i);
    const double perUnit = unit == "ms"  ? 1
                           : unit == "s" ? 1000
                           : unit == "m" ? 60'000
                           : unit == "h" ? 3'600'000
                                         : 0;
    if (perUnit == 0)
      return syntax;
    total += number * perUnit;
    // Checked after each pair, so a total past `max` never reaches the cast at the end, and a
    // range error is reported before anything wrong later in the text.
    if (total > static_cast<double>(max.count()))
      return Error{std::string(kErrRange)};
    text.remove_prefix(end);
  }
  // The cast drops what is below a millisecond: "1.5ms" gives 1.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(total));
}

FlagSet::FlagSet(std::string name, OnParseError mode) : name_(std::move(name)), mode_(mode) {}

// Creates the entry that the add functions fill in and return a reference into. Defining a name
// twice aborts, since two callers would otherwise share one value.
FlagSet::Flag& FlagSet::define(std::string name, Type type, std::string help, Listing listing) {
  auto [it, inserted] = flags_.try_emplace(std::move(name));
  if (!inserted) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), it->first.c_str());
    std::abort();
  }
  it->second.type = type;
  it->second.help = std::move(help);
  it->second.listing = listing;
  return it->second;
}

std::string& FlagSet::addString(std::string name, std::string defaultValue, std::string help,
                                Listing listing) {
  Flag& f = define(std::move(name), Type::String, std::move(help), listing);
  f.stringDefault = defaultValue;
  f.stringValue = std::move(defaultValue);
  return f.stringValue;
}

std::int64_t& FlagSet::addInt(std::string name, std::int64_t defaultValue, std::string help,
                              Listing listing) {
  Flag& f = define(std::move(name), Type::Int, std::move(help), listing);
  f.intDefault = defaultValue;
  f.intValue = defaultValue;
  return f.intValue;
}

bool& FlagSet::addBool(std::string name, std::string help) {
  return define(std::move(name), Type::Bool, std::move(help), Listing::ShowDefault).boolValue;
}

std::vector<std::string>& FlagSet::addList(std::string name, std::string help) {
  return define(std::move(name), Type::List, std::move(help), Listing::ShowDefault).listValue;
}

// Attaches a test for the flag's text, which returns an empty string to accept or the reason to
// refuse. The flag must be defined first.
void FlagSet::check(std::string_view name, Check check) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    std::fprintf(stderr, "%s flag not defined: %.*s\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  it->second.check = std::move(check);
}

// Sets inclusive bounds, which apply to parsed values and not to the default given to addInt.
void FlagSet::setRange(std::string_view name, std::int64_t min, std::int64_t max) {
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.type != Type::Int) {
    std::fprintf(stderr, "%s: no int flag %.*s to limit\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  it->second.intMin = min;
  it->second.intMax = max;
}

// Tells a value given by the user from a default, even when the two are equal. An unknown name
// counts as not set.
bool FlagSet::wasSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::listing() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -";
    out += name;
    // A switch takes no value, so it shows no type word.
    if (f.type != Type::Bool)
      out += f.type == Type::Int ? " int" : " string";
    out += "\n    \t";
    // A help text over several lines keeps its indentation on each.
    for (char c : f.help) {
      out += c;
      if (c == '\n')
        out += "    \t";
    }
    // An empty string or a zero default is left out, and switches and lists show none.
    if (f.listing == Listing::ShowDefault) {
      if (f.type == Type::String && !f.stringDefault.empty()) {
        out += " (default ";
        out += quote(f.stringDefault);
        out += ")";
      } else if (f.type == Type::Int && f.intDefault != 0) {
        out += " (default ";
        out += std::to_string(f.intDefault);
        out += ")";
      }
    }
    out += "\n";
  }
  return out;
}

// Walks the arguments from the left until the first positional one, and hands back everything from
// there on. A flag after a positional argument is thus not parsed: with "FILE --har", both words
// end up in `args`.
ParseOutcome FlagSet::run(const std::vector<std::string>& args) {
  using Kind = ParseOutcome::Kind;
  ParseOutcome res;
  // The listing goes into stderrText, while `message` holds the bare reason for callers that print
  // their own. `msg` is moved only after stderrText has been built from it.
  auto fail = [&](std::string msg) {
    res.kind = Kind::Error;
    res.exitStatus = 2;
    res.stderrText = msg + "\n" + listing();
    res.message = std::move(msg);
    res.args.clear();
    return res;
  };

  for (auto& [name, f] : flags_) {
    f.set = false;
    if (f.type == Type::List)
      f.listValue.clear(); // values add up within one parse, not across parses
  }

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone and anything without a leading dash are positional: flags end here.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) { // "--" ends the flags and is itself consumed
        ++i;
        break;
      }
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Refuses "---x" and "-=x", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return fail("bad flag syntax: " + arg);
    ++i;

    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the set defines no flag of that name, so a command may give -h a meaning
      // of its own.
      if (name == "help" || name == "h") {
        res.kind = Kind::Help;
        res.exitStatus = 0;
        res.stderrText = listing();
        res.args.clear();
        return res;
      }
      ParseOutcome bad = fail("flag provided but not defined: -" + std::string(name));
      // "help" is added by hand because it is answered above without being a defined flag.
      std::vector<std::string> known{"help"};
      for (const auto& [n, unused] : flags_)
        known.push_back(n);
      if (auto near = closestMatch(name, known))
        bad.stderrText += didYouMean("--" + *near);
      return bad;
    }
    Flag& f = it->second;
    if (f.type == Type::Bool) {
      // A switch never takes the next argument: in "-har false", the word "false" is positional
      // and ends the flags. Turning it off needs "-har=false".
      std::optional<bool> on = has_value ? parseBool(value) : true;
      if (!on)
        return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": " +
                    std::string(kErrParse));
      f.boolValue = *on;
      f.set = true;
      continue;
    }
    if (!has_value) {
      // Every other flag takes a value, so the next argument is it even if it starts with '-'.
      if (i >= args.size())
        return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }

    // The check runs before the value is stored, so a refused text leaves the flag as it was. Int
    // flags skip it and rely on their bounds below.
    if (f.check && f.type != Type::Int)
      if (std::string why = f.check(value); !why.empty())
        return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                    why);
    if (f.type == Type::String) {
      f.stringValue = std::string(value);
    } else if (f.type == Type::List) {
      f.listValue.emplace_back(value);
    } else {
      IntParse p = parseFlagInt(value);
      // The bounds are compared only after a successful parse, since a failed one carries 0 as its
      // value and would hide a syntax error behind a range error.
      if (p.err == IntParse::Err::None && (p.value < f.intMin || p.value > f.intMax))
        p.err = IntParse::Err::Range;
      if (p.err != IntParse::Err::None)
        return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                    std::string(p.err == IntParse::Err::Range ? kErrRange : kErrParse));
      f.intValue = p.value;
    }
    f.set = true;
  }
  res.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return res;
}

// In Exit mode a return means success: help ends the process with status 0 and an error with 2. In
// the other case the caller must look at `kind` itself.
ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  ParseOutcome res = run(args);
  if (mode_ == OnParseError::Exit && res.kind != ParseOutcome::Kind::Ok) {
    writeErr(res.stderrText);
    std::exit(res.exitStatus);
  }
  return res;
}

} // namespace tarn::cli
