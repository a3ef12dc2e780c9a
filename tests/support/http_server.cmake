# Programmable HTTP/1.1 server on 127.0.0.1 that records what arrives.
add_library(tarn_test_http_server STATIC "${CMAKE_CURRENT_LIST_DIR}/http_server.cpp")
tarn_target_defaults(tarn_test_http_server)
# Included as "support/http_server.h".
target_include_directories(tarn_test_http_server PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(tarn_test_http_server PUBLIC tarn_base tarn_test_ports Threads::Threads Boost::headers)
