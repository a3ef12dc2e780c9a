#pragma once
// The file that replay, export and inspect read: a recording or a HAR, named first or after
// the flags.

#include <optional>
#include <string>
#include <vector>

#include "record/record.h"

namespace tarn::cli {

/// The first argument when it is not a flag (taken out of `args`), else "".
std::string takeFileArgument(std::vector<std::string>& args);

/// The file read, its warnings printed on standard error; nullopt (the error printed) when
/// it names none or cannot be read. `command` names the usage in the error.
std::optional<record::Loaded> loadReplaySource(const std::string& file, const std::string& command);

} // namespace tarn::cli
