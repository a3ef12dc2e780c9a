#pragma once
// Command-line flags of one command: string and int flags, one or two leading dashes, the
// value after "=" or as the next argument, parsing stops at the first non-flag or after "--".

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace tarn::cli {

/// What parse() does when it meets a bad flag or a help request.
enum class OnParseError {
  Exit,   ///< write message and listing to stderr, end the process (2; help: 0)
  Return, ///< write nothing, hand the outcome back (for tests)
};

/// Whether the listing shows a flag's default; a configured API key must never be shown.
enum class Listing { ShowDefault, HideDefault };

struct ParseOutcome {
  enum class Kind { Ok, Help, Error };
  Kind kind = Kind::Ok;
  int exitStatus = 0;     ///< what the process would end with: 0 for Ok and Help, 2 for Error
  std::string message;    ///< the one-line error, without line end; empty unless Error
  std::string stderrText; ///< everything that goes (or would go) to stderr
  std::vector<std::string> args; ///< arguments left over after the flags
};

class FlagSet {
public:
  explicit FlagSet(std::string name, OnParseError mode = OnParseError::Exit);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  /// Defines a flag. The returned reference stays valid for the FlagSet's life and holds the
  /// default until parse() sets it. Defining a name twice is a programming error (aborts).
  std::string& addString(std::string name, std::string defaultValue, std::string help,
                         Listing listing = Listing::ShowDefault);
  std::int64_t& addInt(std::string name, std::int64_t defaultValue, std::string help,
                       Listing listing = Listing::ShowDefault);
  /// A switch: "-name" sets it, "-name=false" clears it; it never takes the next argument.
  bool& addBool(std::string name, std::string help);
  /// A string flag that may be repeated; every value is kept, in order.
  std::vector<std::string>& addList(std::string name, std::string help);
  /// Checks each value given to a string or list flag; a non-empty answer is the reason of
  /// an "invalid value" error.
  using Check = std::function<std::string(std::string_view)>;
  void check(std::string_view name, Check check);

  /// Limits an int flag defined before to [min, max]; a value outside is a flag error
  /// ("value out of range"), like one that does not fit 64 bits.
  void setRange(std::string_view name, std::int64_t min, std::int64_t max);

  /// Parses args (the arguments after the command word). In Exit mode it returns only on
  /// success, so the outcome's kind is always Ok there.
  ParseOutcome parse(const std::vector<std::string>& args);

  /// Whether the last parse() set the flag from the command line.
  bool wasSet(std::string_view name) const;

  const std::string& name() const { return name_; }

  /// "Usage of <name>:" followed by every flag, sorted by name; ends with a line end.
  std::string listing() const;

private:
  enum class Type { String, Int, Bool, List };
  struct Flag {
    Type type;
    std::string help;
    Listing listing;
    std::string stringValue;
    std::int64_t intValue = 0;
    std::string stringDefault;
    std::int64_t intDefault = 0;
    bool boolValue = false;
    std::vector<std::string> listValue;
    Check check;
    std::int64_t intMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t intMax = std::numeric_limits<std::int64_t>::max();
    bool set = false;
  };

  Flag& define(std::string name, Type type, std::string help, Listing listing);
  ParseOutcome run(const std::vector<std::string>& args);

  std::string name_;
  OnParseError mode_;
  // Sorted by name (byte order), which is the listing's order; nodes never move, so the
  // references handed out stay valid.
  std::map<std::string, Flag, std::less<>> flags_;
};

/// Parses an integer as flags accept it: optional sign, 0x/0o/0b prefixes (either case),
/// a leading 0 for octal, single underscores between digits, 64-bit range. The error text
/// is "parse error" or "value out of range".
struct IntParse {
  enum class Err { None, Syntax, Range };
  Err err = Err::None;
  std::int64_t value = 0;
};
IntParse parseFlagInt(std::string_view text);

/// A duration as flags accept it: "0", or numbers each followed by a unit (ms, s, m, h),
/// "25s", "1.5s", "2m30s", "500ms"; at most `max`. The error text is "parse error" or
/// "value out of range". Whole milliseconds (a finer part is dropped).
Result<std::chrono::milliseconds> parseFlagDuration(std::string_view text,
                                                    std::chrono::milliseconds max);

} // namespace tarn::cli
