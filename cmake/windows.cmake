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
target_link_libraries(quireline_ext PUBLIC Threads::Threads lumaquill_host_headers PRIVATE lumaquill_expat bcrypt winspool prntvpt shlwapi ole32 oleaut32)

# The agent's Windows platform layer (src/platform/windows).
file(GLOB AGENT_PLATFORM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/windows/*.cpp)
add_library(lumaquill_platform STATIC ${AGENT_PLATFORM_SOURCES})
target_include_directories(lumaquill_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(lumaquill_platform PUBLIC quireline_ext PRIVATE crypt32 advapi32 shell32 user32 gdi32)

if(LUMAQUILL_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
