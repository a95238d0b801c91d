# Routing: pure, no Asio (the fuzzers link this part alone).
add_library(kelvo_app_routes STATIC ${CMAKE_CURRENT_LIST_DIR}/routes.cpp)
target_link_libraries(kelvo_app_routes PUBLIC kelvo::common PRIVATE kelvo_app_version)

# The HTTP server and the metrics endpoint, and the program itself.
add_library(kelvo_app_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/metrics_endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/idle_trim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KELVO_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(kelvo_app_http PUBLIC kelvo_app_routes kelvo::common kelvo::metrics kelvo::web
  PRIVATE PkgConfig::KELVO_SYSTEMD)

add_executable(kelvo-ceph-exporter ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(kelvo-ceph-exporter PRIVATE
  kelvo_app_http kelvo_app_cli kelvo_app_version kelvo::collector kelvo::metrics)
set_target_properties(kelvo-ceph-exporter PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The same program with test hooks (shorter HTTP time limits from the environment), for tests
# only; never installed.
if(KELVO_TESTS)
  add_executable(kelvo-ceph-exporter-testing ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_compile_definitions(kelvo-ceph-exporter-testing PRIVATE KELVO_TESTING_HOOKS)
  target_link_libraries(kelvo-ceph-exporter-testing PRIVATE
    kelvo_app_http kelvo_app_cli kelvo_app_version kelvo::collector kelvo::metrics)
  set_target_properties(kelvo-ceph-exporter-testing PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
