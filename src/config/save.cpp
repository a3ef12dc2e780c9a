#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"

namespace tarn::config {
namespace {

/// "op path: reason", the reason from errno with a lower-case first letter.
Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] + 32);
  return Error{std::string(op) + " " + path + ": " + reason};
}

/// Creates `dir` and every missing parent with mode 0700; existing directories stay as
/// they are.
Status makeDirs(const std::string& dir) {
  if (dir.empty())
    return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return osError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (parent != dir) {
    if (Status s = makeDirs(parent); !s)
      return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return osError("mkdir", dir, errno);
  return {};
}

std::string encode(const Config& cfg) {
  json::Writer w(2);
  w.beginObject();
  w.key("serverUrl").string(cfg.ServerURL);
  w.key("apiKey").string(cfg.APIKey);
  if (!cfg.GRPCAddress.empty())
    w.key("grpcAddress").string(cfg.GRPCAddress);
  w.endObject();
  return w.take();
}

/// The file a save replaces: a symbolic link is followed, so a linked settings file is
/// updated in place of the link.
std::string targetOf(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec))
    return path;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Writes `data` to `path` through a temporary file in the same directory that is flushed
/// and then renamed over `path`, so readers see the old content or the new, never a part.
Status replaceFile(const std::string& path, std::string_view data) {
  const std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  std::string tmpl =
      (dir.empty() ? std::string() : dir + "/") + "." + p.filename().string() + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 (less the process's creation mask).
  const int fd = ::mkstemp(name.data());
  if (fd < 0)
    return osError("open", path, errno);
  const std::string tmp(name.data());

  auto fail = [&](std::string_view op, int err, bool open) {
    if (open)
      ::close(fd);
    ::unlink(tmp.c_str());
    return Status(osError(op, op == "rename" ? tmp + " " + path : path, err));
  };

  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd, old.st_mode & 07777) != 0)
    return fail("chmod", errno, true);
  if (!writeAll(fd, data))
    return fail("write", errno, true);
  if (::fsync(fd) != 0)
    return fail("sync", errno, true);
  if (::close(fd) != 0)
    return fail("close", errno, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail("rename", errno, false);

  // Make the rename itself durable; the new content is already in place either way.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

} // namespace

Status Save(const Config& cfg) {
  const std::string path = targetOf(DefaultPath());
  if (Status s = makeDirs(std::filesystem::path(path).parent_path().string()); !s)
    return s;
  Config out = cfg;
  out.ServerURL = std::string(trimTrailingSlashes(trimSpace(cfg.ServerURL)));
  return replaceFile(path, encode(out));
}

} // namespace tarn::config
