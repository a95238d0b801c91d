# The command line and the signal reports.
add_executable(cli_test
  ${CMAKE_CURRENT_LIST_DIR}/cli_flags_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_reports_test.cpp)
target_link_libraries(cli_test PRIVATE kelvo_app_cli kelvo::test_support GTest::gtest_main)
gtest_discover_tests(cli_test TEST_PREFIX "cli." DISCOVERY_TIMEOUT 30)

# The listener with its queue, fed by hand and by real signals.
add_executable(cli_listener_test ${CMAKE_CURRENT_LIST_DIR}/cli_listener_test.cpp)
target_link_libraries(cli_listener_test PRIVATE kelvo_app_cli kelvo::test_support GTest::gtest_main)
gtest_discover_tests(cli_listener_test TEST_PREFIX "cli." DISCOVERY_TIMEOUT 30
  PROPERTIES LABELS concurrency)
