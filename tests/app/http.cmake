# The HTTP side: pure routing tables, the metrics endpoint against test collectors, and the real
# program spoken to over real connections.
add_executable(http_routes_test ${CMAKE_CURRENT_LIST_DIR}/http_routes_test.cpp)
target_link_libraries(http_routes_test PRIVATE kelvo_app_http kelvo_app_version GTest::gtest_main)
gtest_discover_tests(http_routes_test TEST_PREFIX "http.")

add_executable(http_endpoint_test ${CMAKE_CURRENT_LIST_DIR}/http_endpoint_test.cpp)
target_link_libraries(http_endpoint_test PRIVATE kelvo_app_http kelvo::test_support GTest::gtest_main)
gtest_discover_tests(http_endpoint_test TEST_PREFIX "http.")

add_library(kelvo_http_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/http_harness.cpp)
target_link_libraries(kelvo_http_harness PUBLIC kelvo::test_support)
target_compile_definitions(kelvo_http_harness
  PRIVATE KELVO_EXPORTER="$<TARGET_FILE:kelvo-ceph-exporter>"
          KELVO_EXPORTER_TESTING="$<TARGET_FILE:kelvo-ceph-exporter-testing>")
add_dependencies(kelvo_http_harness kelvo-ceph-exporter kelvo-ceph-exporter-testing)

add_executable(http_binary_test ${CMAKE_CURRENT_LIST_DIR}/http_binary_test.cpp)
target_link_libraries(http_binary_test PRIVATE kelvo_http_harness kelvo_app_version
  GTest::gtest_main)
gtest_discover_tests(http_binary_test TEST_PREFIX "http." DISCOVERY_TIMEOUT 30)

# With and without -latency-by-size, against recorded answers.
add_executable(by_size_binary_test ${CMAKE_CURRENT_LIST_DIR}/by_size_binary_test.cpp)
target_link_libraries(by_size_binary_test PRIVATE kelvo_http_harness GTest::gtest_main)
gtest_discover_tests(by_size_binary_test TEST_PREFIX "app." DISCOVERY_TIMEOUT 30)

add_executable(http_concurrency_test ${CMAKE_CURRENT_LIST_DIR}/http_concurrency_test.cpp)
target_link_libraries(http_concurrency_test PRIVATE kelvo_http_harness GTest::gtest_main)
gtest_discover_tests(http_concurrency_test TEST_PREFIX "http." DISCOVERY_TIMEOUT 30
  PROPERTIES LABELS concurrency)

add_executable(idle_trim_test ${CMAKE_CURRENT_LIST_DIR}/idle_trim_test.cpp)
target_link_libraries(idle_trim_test PRIVATE kelvo_app_http GTest::gtest_main)
gtest_discover_tests(idle_trim_test TEST_PREFIX "app." PROPERTIES LABELS concurrency)
