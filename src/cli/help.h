#pragma once
// `tarn help <command>`: what a command is for, its flags in groups and a few examples; and
// the "Did you mean ...?" line after a mistyped command or flag.
//
// The texts live in one table each (help_table.cpp): a command or a flag is one more line
// there. A test checks that every flag a command defines is in its help.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::cli {

struct CommandHelp {
  std::string_view name;
  std::string_view synopsis;    ///< "tarn tunnel [flags]"
  std::string_view description; ///< one paragraph, wrapped when printed
  std::vector<std::string_view> examples;
};

struct FlagHelp {
  std::string_view commands; ///< the commands that take it, separated by spaces
  std::string_view group;    ///< groups are printed in the order they first appear
  std::string_view flag;     ///< "--server URL", "--insecure"
  std::string_view text;
};

const std::vector<CommandHelp>& commandHelpTable();
const std::vector<FlagHelp>& flagHelpTable();

/// The help of `command` (an alias such as "status" included), or nullopt for a word that
/// names no command with help.
std::optional<std::string> commandHelp(std::string_view command);

/// The closest of `candidates` to `word` when it is near enough to be a typo of it (edit
/// distance, a swap of two neighbours counting as one edit), else nullopt.
std::optional<std::string> closestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates);

/// "Did you mean <text>?\n", or "" for no match.
std::string didYouMean(const std::optional<std::string>& text);

/// Every command word dispatch accepts, for closestMatch.
std::vector<std::string> commandWords();

} // namespace tarn::cli
