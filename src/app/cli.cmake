# The command line: pure parsing (the fuzzers link this part alone).
add_library(kelvo_app_flags STATIC ${CMAKE_CURRENT_LIST_DIR}/flags.cpp)
target_link_libraries(kelvo_app_flags PUBLIC kelvo::common)

# The signal-triggered reports.
add_library(kelvo_app_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/signals.cpp)
target_link_libraries(kelvo_app_cli PUBLIC kelvo_app_flags kelvo::common kelvo::adminsock)
