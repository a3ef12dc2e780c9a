// Compiled by check.cmake, never linked: every line marked "flagged" breaks the lock discipline
// and must be reported by clang's -Wthread-safety; nothing else may be.

#include "base/mutex.h"

namespace {

class Counter {
public:
  void unlocked() {
    ++n_; // flagged
  }

  void locked() {
    tarn::MutexLock lock(mu_);
    ++n_;
  }

  void afterUnlock() {
    tarn::MutexLock lock(mu_);
    lock.unlock();
    ++n_; // flagged
    lock.lock();
    ++n_;
  }

  void bareLambda() {
    tarn::MutexLock lock(mu_);
    cv_.wait(lock, [&] {
      return n_ > 0; // flagged
    });
  }

  void annotatedLambda() {
    tarn::MutexLock lock(mu_);
    cv_.wait(lock, [&]() TARN_REQUIRES(mu_) { return n_ > 0; });
  }

  int callsLocked() {
    return helper(); // flagged
  }

  int readShared() {
    tarn::ReaderLock lock(smu_);
    return shared_;
  }

  void writeUnderReader() {
    tarn::ReaderLock lock(smu_);
    shared_ = 1; // flagged
  }

  void writeUnderWriter() {
    tarn::WriterLock lock(smu_);
    shared_ = 1;
  }

private:
  int helper() TARN_REQUIRES(mu_) { return n_; }

  tarn::Mutex mu_;
  tarn::CondVar cv_;
  int n_ TARN_GUARDED_BY(mu_) = 0;
  tarn::SharedMutex smu_;
  int shared_ TARN_GUARDED_BY(smu_) = 0;
};

} // namespace

int main() {
  Counter c;
  c.locked();
  return c.readShared();
}
