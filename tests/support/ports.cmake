# A port on 127.0.0.1 that nothing listens on.
add_library(tarn_test_ports STATIC "${CMAKE_CURRENT_LIST_DIR}/ports.cpp")
tarn_target_defaults(tarn_test_ports)
# Included as "support/ports.h".
target_include_directories(tarn_test_ports PUBLIC "${CMAKE_SOURCE_DIR}/tests")
