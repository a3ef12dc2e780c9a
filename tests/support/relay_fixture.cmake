# A fixture with the stand-in relay and the endpoints a test asks for.
add_library(tarn_test_relay STATIC "${CMAKE_CURRENT_LIST_DIR}/relay_fixture.cpp")
tarn_target_defaults(tarn_test_relay)
# Included as "support/relay_fixture.h".
target_include_directories(tarn_test_relay PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(tarn_test_relay PUBLIC tarn_relay_lib tarn_base GTest::gtest)
