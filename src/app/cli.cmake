# The command line and the signal-triggered reports.
add_library(kelvo_app_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signals.cpp)
target_link_libraries(kelvo_app_cli PUBLIC kelvo::common kelvo::adminsock)
