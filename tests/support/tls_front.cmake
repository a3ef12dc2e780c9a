# A TLS terminator in front of a plain test server, for https local targets.
add_library(tarn_test_tls_front STATIC "${CMAKE_CURRENT_LIST_DIR}/tls_front.cpp")
tarn_target_defaults(tarn_test_tls_front)
# Included as "support/tls_front.h".
target_include_directories(tarn_test_tls_front PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(tarn_test_tls_front PUBLIC tarn_base OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
