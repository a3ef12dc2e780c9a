#pragma once
// How much earlier than its duration a timer may be seen to fire. Durations are measured in
// whole milliseconds (a truncation), and libraries such as libcurl compare their limits
// against a time read a moment before the check; the kernel's scheduler tick bounds the rest.
// A test of a timer asserts "at least its duration minus kClockTick", never "exactly".

#include <chrono>

namespace tarn::testing {

inline constexpr std::chrono::milliseconds kClockTick{5};

} // namespace tarn::testing
