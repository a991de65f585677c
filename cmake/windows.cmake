# The Windows build: cross-built with mingw-w64 (preset "windows"), tested under Wine by
# scripts/windows-check.sh. The portable code is the Linux build's; platform/windows/ stands in
# for platform/linux/.
#
# Libraries: Boost and nlohmann/json are header-only and taken from the host's headers; expat,
# OpenSSL and libcurl come cross-built from Debian's sources by scripts/build-windows-deps.sh
# (LUMAQUILL_WINDOWS_DEPS names its prefix); GoogleTest is built from Debian's source package.

set(LUMAQUILL_WINDOWS_DEPS "$ENV{LUMAQUILL_WINDOWS_DEPS}" CACHE PATH
  "Prefix of the cross-built expat, OpenSSL and libcurl (scripts/build-windows-deps.sh)")
if(NOT LUMAQUILL_WINDOWS_DEPS OR NOT EXISTS "${LUMAQUILL_WINDOWS_DEPS}/include/expat.h")
  message(FATAL_ERROR "LUMAQUILL_WINDOWS_DEPS must name the prefix that scripts/build-windows-deps.sh prints")
endif()

add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
  BOOST_ASIO_NO_DEPRECATED)
add_compile_options(-Wall -Wextra -Wno-mismatched-new-delete)

# The host's header-only libraries, through a folder that holds nothing else: putting
# /usr/include itself on the path would bring in the Linux system headers.
set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${HOST_HEADERS})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(lumaquill_host_headers INTERFACE)
target_include_directories(lumaquill_host_headers SYSTEM INTERFACE ${HOST_HEADERS})

# Tests run under Wine through a wrapper that keeps Wine's background processes off CTest's pipes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh)

find_package(Threads REQUIRED)

set(DEPS_LIB ${LUMAQUILL_WINDOWS_DEPS}/lib)
add_library(lumaquill_expat INTERFACE)
target_include_directories(lumaquill_expat SYSTEM INTERFACE ${LUMAQUILL_WINDOWS_DEPS}/include)
target_link_libraries(lumaquill_expat INTERFACE ${DEPS_LIB}/libexpat.a)
target_compile_definitions(lumaquill_expat INTERFACE XML_STATIC)

add_library(lumaquill_openssl INTERFACE)
target_include_directories(lumaquill_openssl SYSTEM INTERFACE ${LUMAQUILL_WINDOWS_DEPS}/include)
target_link_libraries(lumaquill_openssl INTERFACE ${DEPS_LIB}/libssl.a ${DEPS_LIB}/libcrypto.a ws2_32 gdi32 crypt32 advapi32 user32 bcrypt)

add_library(lumaquill_curl INTERFACE)
target_include_directories(lumaquill_curl SYSTEM INTERFACE ${LUMAQUILL_WINDOWS_DEPS}/include)
target_link_libraries(lumaquill_curl INTERFACE ${DEPS_LIB}/libcurl.a lumaquill_openssl ws2_32 crypt32 normaliz iphlpapi)
target_compile_definitions(lumaquill_curl INTERFACE CURL_STATICLIB)

# The print extension: its portable code and platform/windows.
lumaquill_sources(EXT_SOURCES ${PROJECT_SOURCE_DIR}/quireline-ext/src)
add_library(quireline_ext STATIC ${EXT_SOURCES})
target_include_directories(quireline_ext PUBLIC ${PROJECT_SOURCE_DIR}/quireline-ext/src)
target_link_libraries(quireline_ext PUBLIC Threads::Threads lumaquill_host_headers PRIVATE lumaquill_expat bcrypt winspool prntvpt shlwapi ole32 oleaut32 gdi32 crypt32
  windowscodecs uuid)

# The agent's Windows platform layer (src/platform/windows).
file(GLOB AGENT_PLATFORM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/windows/*.cpp)
add_library(lumaquill_platform STATIC ${AGENT_PLATFORM_SOURCES})
target_include_directories(lumaquill_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(lumaquill_platform PUBLIC quireline_ext PRIVATE crypt32 advapi32 shell32 user32 gdi32)

# The printing kit: the pipeline, downloads and the HTTP client, portable as they are.
lumaquill_sources(KIT_SOURCES ${PROJECT_SOURCE_DIR}/quireline-kit/src)
add_library(quireline_kit STATIC ${KIT_SOURCES})
target_include_directories(quireline_kit PUBLIC ${PROJECT_SOURCE_DIR}/quireline-kit/src)
target_link_libraries(quireline_kit PUBLIC quireline_ext lumaquill_host_headers Threads::Threads PRIVATE lumaquill_curl)

# The agent: the portable code of src/ over the Windows platform layer, and the program.
lumaquill_sources(CORE_SOURCES ${PROJECT_SOURCE_DIR}/src)
list(FILTER CORE_SOURCES EXCLUDE REGEX "/platform/windows/")
list(REMOVE_ITEM CORE_SOURCES ${PROJECT_SOURCE_DIR}/src/main.cpp)
add_library(lumaquill_core STATIC ${CORE_SOURCES})
target_include_directories(lumaquill_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(lumaquill_core PUBLIC quireline_kit lumaquill_platform lumaquill_curl lumaquill_openssl
  mswsock ws2_32)
target_compile_definitions(lumaquill_core PUBLIC
  LUMAQUILL_VERSION="${PROJECT_VERSION}"
  LUMAQUILL_RELAY_URL_DEFAULT="${LUMAQUILL_RELAY_URL_DEFAULT}"
  LUMAQUILL_RELAY_URL_CN="${LUMAQUILL_RELAY_URL_CN}")

# The page: the asset table made from the page the Linux build put in web/dist (embedding needs
# no node); without one, the placeholder page.
set(LUMAQUILL_WEB_DIST ${PROJECT_SOURCE_DIR}/web/dist CACHE PATH "The built management page to embed")
if(EXISTS ${LUMAQUILL_WEB_DIST}/index.html)
  set(WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
  file(GLOB_RECURSE WEB_DIST_FILES CONFIGURE_DEPENDS ${LUMAQUILL_WEB_DIST}/*)
  add_custom_command(OUTPUT ${WEB_ASSETS_CPP}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIST=${LUMAQUILL_WEB_DIST} -DOUTPUT=${WEB_ASSETS_CPP}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
    DEPENDS ${WEB_DIST_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
    COMMENT "Embedding the management page")
  target_sources(lumaquill_core PRIVATE ${WEB_ASSETS_CPP})
  message(STATUS "Management page: embedded from ${LUMAQUILL_WEB_DIST}")
else()
  target_sources(lumaquill_core PRIVATE ${PROJECT_SOURCE_DIR}/src/web/placeholder_assets.cc)
  message(STATUS "Management page: placeholder (no ${LUMAQUILL_WEB_DIST}/index.html)")
endif()

add_executable(lumaquill ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(lumaquill PRIVATE lumaquill_core)
set_target_properties(lumaquill PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(LUMAQUILL_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
