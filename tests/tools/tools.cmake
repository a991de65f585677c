# Stand-ins for trying the agent on one machine (scripts/try-it.sh) and for tests that drive it
# from outside: the test relay and a private CUPS with a virtual printer as programs of their own.
add_library(lumaquill_tool_signals STATIC ${CMAKE_CURRENT_LIST_DIR}/signal_wait.cpp)
foreach(tool test_relay virtual_printer)
  string(REPLACE "_" "-" program "lumaquill-${tool}")
  add_executable(${program} ${CMAKE_CURRENT_LIST_DIR}/${tool}_main.cpp)
  target_link_libraries(${program} PRIVATE lumaquill_harness lumaquill_tool_signals)
endforeach()

# try-it as a newcomer runs it, without questions: the three sample jobs end as expected and
# nothing it started is left, neither when it ends by itself nor on Ctrl-C.
add_test(NAME try_it COMMAND ${CMAKE_CURRENT_LIST_DIR}/try_it_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(try_it PROPERTIES LABELS unit TIMEOUT 300)
