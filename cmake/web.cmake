# The management page: builds web/ with npm and Vite, embeds web/dist into lumaquill_core as
# the static asset table (src/web/embedded_assets.h), and registers the page's tests.
#
# Hook: include(cmake/web.cmake) in the top-level CMakeLists.txt, anywhere after project().
# The wiring to lumaquill_core is deferred to the end of the top-level directory, so the
# include may come before add_subdirectory(src).

find_program(LUMAQUILL_NPM npm REQUIRED)
set(LUMAQUILL_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(LUMAQUILL_WEB_STAMP ${CMAKE_BINARY_DIR}/web/dist.stamp)
set(LUMAQUILL_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

file(GLOB_RECURSE LUMAQUILL_WEB_INPUTS CONFIGURE_DEPENDS
  ${LUMAQUILL_WEB_DIR}/src/* ${LUMAQUILL_WEB_DIR}/public/*)
list(APPEND LUMAQUILL_WEB_INPUTS
  ${LUMAQUILL_WEB_DIR}/index.html ${LUMAQUILL_WEB_DIR}/package.json ${LUMAQUILL_WEB_DIR}/package-lock.json
  ${LUMAQUILL_WEB_DIR}/vite.config.ts ${LUMAQUILL_WEB_DIR}/build.sh)

# build.sh runs `npm ci` only when node_modules is missing or the lock file changed.
add_custom_command(OUTPUT ${LUMAQUILL_WEB_STAMP}
  COMMAND ${LUMAQUILL_WEB_DIR}/build.sh
  COMMAND ${CMAKE_COMMAND} -E touch ${LUMAQUILL_WEB_STAMP}
  DEPENDS ${LUMAQUILL_WEB_INPUTS}
  WORKING_DIRECTORY ${LUMAQUILL_WEB_DIR}
  COMMENT "Building the management page"
  USES_TERMINAL)

add_custom_command(OUTPUT ${LUMAQUILL_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIST=${LUMAQUILL_WEB_DIR}/dist -DOUTPUT=${LUMAQUILL_WEB_ASSETS_CPP}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${LUMAQUILL_WEB_STAMP} ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding the management page")

# The generated source belongs to a target of src/; a custom target in this directory carries
# the rule so that Ninja knows how to make it before compiling lumaquill_core.
add_custom_target(lumaquill_web_assets DEPENDS ${LUMAQUILL_WEB_ASSETS_CPP})

function(lumaquill_attach_web)
  target_sources(lumaquill_core PRIVATE ${LUMAQUILL_WEB_ASSETS_CPP})
  add_dependencies(lumaquill_core lumaquill_web_assets)
  if(LUMAQUILL_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
    add_executable(embedded_assets_test ${PROJECT_SOURCE_DIR}/tests/web/embedded_assets_test.cpp)
    target_link_libraries(embedded_assets_test PRIVATE lumaquill_core GTest::gtest_main)
    gtest_discover_tests(embedded_assets_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS web)
    # node_modules is there once the page has been built, which the core library depends on.
    add_test(NAME web_vitest COMMAND ${LUMAQUILL_NPM} test WORKING_DIRECTORY ${LUMAQUILL_WEB_DIR})
    set_tests_properties(web_vitest PROPERTIES LABELS web TIMEOUT 300)

    # The browser suite: Debian's Chromium against the real agent, which the fixture program
    # starts with a private home, the test relay, a loopback document server and private CUPS.
    find_program(LUMAQUILL_NODE node REQUIRED)
    add_executable(page_agent_fixture ${PROJECT_SOURCE_DIR}/tests/web/page_agent_fixture.cpp)
    target_link_libraries(page_agent_fixture PRIVATE lumaquill_harness)
    add_dependencies(page_agent_fixture lumaquill)
    add_test(NAME web_e2e
             COMMAND ${LUMAQUILL_NODE} ${LUMAQUILL_WEB_DIR}/tests/e2e/page_e2e.mjs
                     --fixture $<TARGET_FILE:page_agent_fixture> --agent $<TARGET_FILE:lumaquill>
                     --artefacts ${CMAKE_BINARY_DIR}/artefacts/web_e2e
             WORKING_DIRECTORY ${LUMAQUILL_WEB_DIR})
    set_tests_properties(web_e2e PROPERTIES LABELS web TIMEOUT 300)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL lumaquill_attach_web)
