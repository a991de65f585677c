# Suites run under a wrapper. Each program listed here also runs as plain unit tests (file
# backend); under with_keyring.sh the same tests run against a private gnome-keyring. The
# locked-keyring test gets a session of its own, since a locked keyring stays locked.
set(LUMAQUILL_WITH_KEYRING ${CMAKE_CURRENT_SOURCE_DIR}/harness/with_keyring.sh)
foreach(keyring_suite protected_storage_test credential_store_test device_key_test printer_credentials_test host_identity_test)
  add_test(NAME ${keyring_suite}_keyring
           COMMAND ${LUMAQUILL_WITH_KEYRING} $<TARGET_FILE:${keyring_suite}> --gtest_filter=-LockedKeyringTest.*)
  set_tests_properties(${keyring_suite}_keyring PROPERTIES LABELS keyring TIMEOUT 300)
endforeach()
add_test(NAME locked_keyring
         COMMAND ${LUMAQUILL_WITH_KEYRING} $<TARGET_FILE:credential_store_test> --gtest_filter=LockedKeyringTest.*)
set_tests_properties(locked_keyring PROPERTIES LABELS keyring TIMEOUT 300)

# The harness makes test PDFs with cairo and looks at printed output with poppler.
target_link_libraries(lumaquill_harness PUBLIC PkgConfig::POPPLER PkgConfig::CAIRO)
