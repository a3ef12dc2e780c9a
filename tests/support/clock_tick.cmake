# The clock granularity that timer assertions allow for (header only).
add_library(tarn_test_clock_tick INTERFACE)
# Included as "support/clock_tick.h".
target_include_directories(tarn_test_clock_tick INTERFACE "${CMAKE_SOURCE_DIR}/tests")
