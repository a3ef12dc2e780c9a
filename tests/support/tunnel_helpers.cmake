#What the end - to - end tunnel tests share : tarn's environment, its banner, webhooks through the
#relay's ingress.
add_library(tarn_test_tunnel STATIC "${CMAKE_CURRENT_LIST_DIR}/tunnel_helpers.cpp")
    tarn_target_defaults(tarn_test_tunnel)
#Included as "support/tunnel_helpers.h".
        target_include_directories(tarn_test_tunnel PUBLIC "${CMAKE_SOURCE_DIR}/tests")
            target_link_libraries(tarn_test_tunnel PUBLIC tarn_test_process tarn_test_ports
                                      tarn_base tarn_http Boost::json GTest::gtest)
