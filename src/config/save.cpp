#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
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
  if (cfg.Reconnect)
    w.key("reconnect").boolean(*cfg.Reconnect);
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

/// Temporary files are named ".<file>.tmp-<random>" beside the file they replace.
std::string tempPrefix(const std::filesystem::path& p) {
  return "." + p.filename().string() + ".tmp-";
}

/// Removes the temporary files a killed save left beside `path`: ours (same owner, regular
/// files) and no longer locked, since a save holds an exclusive lock on its temporary file
/// until it has been renamed; a save in progress keeps its file.
void removeStaleTemps(const std::string& dir, const std::filesystem::path& path) {
  const std::string prefix = tempPrefix(path);
  const std::string where = dir.empty() ? "." : dir;
  DIR* d = ::opendir(where.c_str());
  if (!d)
    return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string full = where + "/" + name;
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat st {
    }, now{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(full.c_str(), &now) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      ::unlink(full.c_str());
    ::close(fd);
  }
  ::closedir(d);
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 10; ++i)
    out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

/// An unnamed file in `dir` (O_TMPFILE), exclusively locked, or -1 where the file system
/// cannot make one. Until it is linked no kill can leave the key behind under a name.
int openUnnamed(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::flock(fd, LOCK_EX); // no one else can see it yet: never waits
  return fd;
}

/// Gives the unnamed file `fd` a temporary name in `dir`; false with errno set on failure.
bool linkUnnamed(int fd, const std::string& base, std::string& tmp) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = base + randomSuffix();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST)
      return false;
  }
  return false;
}

/// A named temporary file from mkstemp, exclusively locked and still in place (a concurrent
/// save's clean-up may take it between its creation and the lock), or -1 with errno set.
int openNamed(const std::string& base, std::string& tmp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> name(base.begin(), base.end());
    for (char c : std::string_view("XXXXXX"))
      name.push_back(c);
    name.push_back('\0');
    // mkstemp creates the file with mode 0600 (less the process's creation mask).
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
      return -1;
    tmp = name.data();
    struct stat mine {
    }, now{};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 && ::lstat(tmp.c_str(), &now) == 0 &&
        mine.st_dev == now.st_dev && mine.st_ino == now.st_ino)
      return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

/// Writes `data` to `path` through a temporary file in the same directory that is flushed
/// and then renamed over `path`, so readers see the old content or the new, never a part.
/// The content is written while the file has no name where the file system allows it, so
/// the key lies under a temporary name only between the link and the rename.
Status replaceFile(const std::string& path, std::string_view data) {
  const std::filesystem::path p(path);
  const std::string dir = p.parent_path().string();
  const std::string base = (dir.empty() ? std::string() : dir + "/") + tempPrefix(p);
  removeStaleTemps(dir, p);

  std::string tmp; // empty while the file has no name
  int fd = openUnnamed(dir);
  const bool unnamed = fd >= 0;
  if (!unnamed && (fd = openNamed(base, tmp)) < 0)
    return osError("open", path, errno);

  auto fail = [&](std::string_view op, int err) {
    if (!tmp.empty())
      ::unlink(tmp.c_str());
    ::close(fd);
    return Status(osError(op, op == "rename" ? tmp + " " + path : path, err));
  };

  // The key's file is private whatever mode an older file had and whatever the mask says.
  if (::fchmod(fd, 0600) != 0)
    return fail("chmod", errno);
  if (!writeAll(fd, data))
    return fail("write", errno);
  if (::fsync(fd) != 0)
    return fail("sync", errno);
  if (unnamed && !linkUnnamed(fd, base, tmp)) {
    const int err = errno;
    tmp.clear();
    return fail("link", err);
  }
  // Renamed while still locked, so a clean-up never takes a file a save is about to rename.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail("rename", errno);
  tmp.clear();
  if (::close(fd) != 0)
    return Status(osError("close", path, errno));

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
  const std::string linkPath = DefaultPath();
  // The working directory may be a repository; the key is never written there.
  if (linkPath == kFallbackPath)
    return Error{"no home directory to save the configuration in (HOME is unset and the "
                 "password database names none)"};
  const std::string path = targetOf(linkPath);
  if (Status s = makeDirs(std::filesystem::path(path).parent_path().string()); !s)
    return s;
  // The settings directory of our own is private too, as ssh keeps its keys; a directory
  // the file was linked into is not ours to change. Failing that, the file itself is still
  // private.
  ::chmod(std::filesystem::path(linkPath).parent_path().c_str(), 0700);
  Config out = cfg;
  out.ServerURL = std::string(trimTrailingSlashes(trimSpace(cfg.ServerURL)));
  return replaceFile(path, encode(out));
}

} // namespace tarn::config
