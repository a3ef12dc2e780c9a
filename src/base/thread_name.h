#pragma once
// Threads named for their job, so `ps -L`, a debugger and a profiler tell them apart.

namespace tarn {

/// Names the calling thread; Linux keeps the first 15 characters.
void nameThisThread(const char* name);

} // namespace tarn
