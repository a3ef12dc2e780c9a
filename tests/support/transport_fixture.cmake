# A fixture for the transports against the stand-in relay: a session's options, its reports.
add_library(tarn_test_transport STATIC "${CMAKE_CURRENT_LIST_DIR}/transport_fixture.cpp")
tarn_target_defaults(tarn_test_transport)
# Included as "support/transport_fixture.h".
target_include_directories(tarn_test_transport PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(tarn_test_transport PUBLIC tarn_test_relay tarn_transport tarn_base)
