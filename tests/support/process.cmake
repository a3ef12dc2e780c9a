# Spawns a program with arguments, environment and standard input; captures its outputs.
add_library(tarn_test_process STATIC "${CMAKE_CURRENT_LIST_DIR}/process.cpp")
tarn_target_defaults(tarn_test_process)
# Included as "support/process.h".
target_include_directories(tarn_test_process PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(tarn_test_process PUBLIC tarn_base Threads::Threads)
