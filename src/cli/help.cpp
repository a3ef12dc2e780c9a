#include "cli/help.h"

#include <algorithm>

#include "base/base.h"

namespace tarn::cli {
namespace {

constexpr std::size_t kWidth = 80;

/// `text` in lines of at most kWidth columns, each after `indent` spaces; a word longer than
/// a line stands alone on its own.
std::string wrap(std::string_view text, std::size_t indent, std::size_t firstUsed = 0) {
  std::string out;
  std::size_t used = firstUsed ? firstUsed : indent;
  if (!firstUsed)
    out.append(indent, ' ');
  bool lineEmpty = true;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (word.empty())
      continue;
    const std::size_t w = codePointCount(word);
    if (!lineEmpty && used + 1 + w > kWidth) {
      out += "\n" + std::string(indent, ' ');
      used = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++used;
    }
    out += word;
    used += w;
    lineEmpty = false;
  }
  return out + "\n";
}

bool takes(const FlagHelp& f, std::string_view command) {
  std::string_view list = f.commands;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(' '), list.size());
    if (list.substr(0, end) == command)
      return true;
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

/// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of neighbours.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

} // namespace

std::optional<std::string> commandHelp(std::string_view command) {
  if (command == "status")
    command = "whoami";
  else if (command == "-v" || command == "--version")
    command = "version";
  const auto& table = commandHelpTable();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const CommandHelp& c) { return c.name == command; });
  if (it == table.end())
    return std::nullopt;

  std::string out = "USAGE:\n  " + std::string(it->synopsis) + "\n\n";
  out += wrap(it->description, 2);

  std::vector<const FlagHelp*> flags;
  std::size_t column = 0;
  for (const FlagHelp& f : flagHelpTable())
    if (takes(f, it->name)) {
      flags.push_back(&f);
      column = std::max(column, codePointCount(f.flag));
    }
  column += 4; // two spaces before, two after the longest
  std::vector<std::string_view> groups;
  for (const FlagHelp* f : flags)
    if (std::find(groups.begin(), groups.end(), f->group) == groups.end())
      groups.push_back(f->group);
  for (std::string_view g : groups) {
    out += "\n" + upper(g) + " FLAGS:\n";
    for (const FlagHelp* f : flags) {
      if (f->group != g)
        continue;
      std::string line = "  " + std::string(f->flag);
      line.append(column - codePointCount(f->flag) - 2, ' ');
      out += line;
      out += wrap(f->text, column, column);
    }
  }
  if (!it->examples.empty()) {
    out += "\nEXAMPLES:\n";
    for (std::string_view e : it->examples)
      out += "  " + std::string(e) + "\n";
  }
  if (!flags.empty())
    out += "\n`tarn " + std::string(it->name) + " -h` lists every flag with its default.\n";
  return out;
}

std::optional<std::string> closestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  if (word.size() > 64) // no name is that long, and the table grows with the square
    return best;
  std::size_t bestDistance = 0;
  for (const std::string& c : candidates) {
    const std::size_t d = distance(word, c);
    // A third of the name may differ, at least one edit: "tunel", "lsiten", "--tranport".
    const std::size_t allowed = std::max<std::size_t>(1, c.size() / 3);
    if (d == 0 || d > allowed)
      continue;
    if (!best || d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

std::string didYouMean(const std::optional<std::string>& text) {
  return text ? "Did you mean " + *text + "?\n" : "";
}

std::vector<std::string> commandWords() {
  std::vector<std::string> words;
  for (const CommandHelp& c : commandHelpTable())
    words.emplace_back(c.name);
  words.emplace_back("status");
  words.emplace_back("help");
  return words;
}

} // namespace tarn::cli
