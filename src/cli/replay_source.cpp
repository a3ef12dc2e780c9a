#include "cli/replay_source.h"

#include "base/base.h"
#include "cli/output.h"

namespace tarn::cli {

std::string takeFileArgument(std::vector<std::string>& args) {
  if (args.empty() || args.front().empty() || args.front()[0] == '-')
    return {};
  std::string file = args.front();
  args.erase(args.begin());
  return file;
}

std::optional<record::Loaded> loadReplaySource(const std::string& file,
                                               const std::string& command) {
  if (file.empty()) {
    writeErr("Error: a recording or HAR file is required. Usage: tarn " + command +
             " FILE [flags]\n");
    return std::nullopt;
  }
  auto loaded = record::readFile(file);
  if (!loaded) {
    writeErr("Error: " + escapeControls(loaded.error().text) + "\n");
    return std::nullopt;
  }
  for (const auto& w : loaded->warnings)
    writeErr("[tarn] " + escapeControls(file) + ": " + escapeControls(w) + "\n");
  return std::move(*loaded);
}

} // namespace tarn::cli
