# Suites run under a wrapper. Each program listed here also runs as plain unit tests (file
# backend); under with_keyring.sh the same tests run against a private gnome-keyring.
foreach(keyring_suite protected_storage_test)
  add_test(NAME ${keyring_suite}_keyring
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/harness/with_keyring.sh $<TARGET_FILE:${keyring_suite}>)
  set_tests_properties(${keyring_suite}_keyring PROPERTIES LABELS keyring TIMEOUT 300)
endforeach()
