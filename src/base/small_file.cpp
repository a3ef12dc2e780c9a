/*
 * Opens the file once and does the type check, size check and reading on that same descriptor, so
 * the file examined is the file read.
 */
#include "base/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarn {

SmallFile readSmallFile(const std::string& path, std::uint64_t limit) {
  SmallFile out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.notRegular = true;
    if (S_ISDIR(st.st_mode))
      out.err = EISDIR;
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    out.tooLarge = static_cast<std::uint64_t>(st.st_size);
  } else {
    // Collected apart from out, so a read error or an overrun leaves text empty instead of partly
    // filled.
    std::string data;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        out.err = errno;
        break;
      }
      if (n == 0) {
        out.text = std::move(data);
        break;
      }
      // A file of exactly limit bytes passes. Here tooLarge is the count reached so far, not the
      // file's final size.
      if (data.size() + static_cast<std::size_t>(n) > limit) { // grew while being read
        out.tooLarge = data.size() + static_cast<std::size_t>(n);
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

} // namespace tarn
