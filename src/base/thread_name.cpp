#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace tarn {

void nameThisThread(const char* name) {
  // Longer names are refused, not cut: cut them here.
  const std::string cut = std::string(name).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

} // namespace tarn
