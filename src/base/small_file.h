#pragma once
// Reading a whole file the user named (settings, a CA bundle): bounded, and without blocking.

#include <cstdint>
#include <optional>
#include <string>

namespace tarn {

struct SmallFile {
  std::optional<std::string> text; ///< the whole file; nothing when it was not read
  int err = 0;                     ///< errno of a failed open, stat or read
  bool notRegular = false;         ///< a directory, FIFO, device or socket: not read
  std::uint64_t tooLarge = 0;      ///< the size of a regular file past the limit: not read
};

/// Reads the regular file at `path` if it holds at most `limit` bytes. Opened without
/// blocking, so a FIFO in its place cannot hang the command.
SmallFile readSmallFile(const std::string& path, std::uint64_t limit);

} // namespace tarn
