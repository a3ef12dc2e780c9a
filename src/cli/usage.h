#pragma once
// The texts that need no command: usage, version line, unknown command; and the examples
// of a server URL and of the API key's form that several commands show.

#include <string>
#include <string_view>

namespace tarn::cli {

inline constexpr std::string_view kExampleServerUrl = "https://relay.example.com";
inline constexpr std::string_view kExampleApiKey = "tk_live_...";

std::string usageText();
std::string versionLine();
std::string unknownCommandMessage(std::string_view word);

/// Writes the usage text to standard output.
void printHelp();

} // namespace tarn::cli
