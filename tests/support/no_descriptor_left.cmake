# A scope in which the process can open no new descriptor (header only).
add_library(tarn_test_no_descriptor_left INTERFACE)
# Included as "support/no_descriptor_left.h".
target_include_directories(tarn_test_no_descriptor_left INTERFACE "${CMAKE_SOURCE_DIR}/tests")
