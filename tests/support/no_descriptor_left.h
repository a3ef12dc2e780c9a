#pragma once
// No new descriptor for as long as it lives: the soft limit is lowered to the lowest free
// descriptor, and any that another thread closes below it before the limit took hold is
// filled, so the whole scope sees none.
//
// UBSan's vptr check reads memory through a pipe when a type is not in its cache yet: with no
// descriptor left it reports a valid object as having no vptr. Run each step once before the
// scope, so the check has seen its types (and would report a real fault there).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace tarn::testing {

class NoDescriptorLeft {
public:
  NoDescriptorLeft() {
    ok_ = getrlimit(RLIMIT_NOFILE, &old_) == 0;
    const int lowestFree = ok_ ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (lowestFree < 0) {
      ok_ = false;
      return;
    }
    ::close(lowestFree);
    rlimit none = old_;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = setrlimit(RLIMIT_NOFILE, &none) == 0;
    for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      fillers_.push_back(fd);
  }
  ~NoDescriptorLeft() { restore(); }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

  /// False when the limit could not be lowered: the scope is not starved.
  bool ok() const { return ok_; }
  /// Ends the scope early.
  void restore() {
    if (!ok_)
      return;
    ok_ = false;
    setrlimit(RLIMIT_NOFILE, &old_);
    for (int fd : fillers_)
      ::close(fd);
    fillers_.clear();
  }

private:
  rlimit old_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

} // namespace tarn::testing
