# The names of the process's threads, as `ps -L` shows them (header only).
add_library(tarn_test_thread_names INTERFACE)
# Included as "support/thread_names.h".
target_include_directories(tarn_test_thread_names INTERFACE "${CMAKE_SOURCE_DIR}/tests")
