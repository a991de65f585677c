# The running agent under relay chaos, kills, a full disk and keyring faults. One program;
# the keyring case runs again inside a private session bus with a keyring of its own.
add_executable(chaos_test ${CMAKE_CURRENT_LIST_DIR}/chaos_test.cpp)
target_link_libraries(chaos_test PRIVATE lumaquill_harness GTest::gtest_main)
gtest_discover_tests(chaos_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS chaos TIMEOUT 900)
add_test(NAME chaos_keyring
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/../harness/with_keyring.sh $<TARGET_FILE:chaos_test> --gtest_filter=ChaosKeyring.*)
set_tests_properties(chaos_keyring PROPERTIES LABELS "chaos;keyring" TIMEOUT 300)
