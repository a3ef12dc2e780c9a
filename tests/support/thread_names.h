#pragma once
// The names of this process's threads, read from /proc, for tests that check which threads a
// component starts and ends.

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarn::testing {

inline std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line))
      names.push_back(line);
  }
  closedir(dir);
  return names;
}

/// How many of the process's threads carry `name`.
inline int threadsNamed(const std::string& name) {
  int n = 0;
  for (const std::string& t : threadNames())
    n += t == name;
  return n;
}

} // namespace tarn::testing
