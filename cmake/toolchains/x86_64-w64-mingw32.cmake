# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads, so std::thread and
# std::mutex work) and a static runtime, so the programs need no DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LUMAQUILL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${LUMAQUILL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMAQUILL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMAQUILL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${LUMAQUILL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LUMAQUILL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and the cross-built dependencies only; the
# host's /usr/include must never leak in (it holds Linux headers).
set(CMAKE_FIND_ROOT_PATH /usr/${LUMAQUILL_MINGW_TRIPLE})
if(DEFINED ENV{LUMAQUILL_WINDOWS_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{LUMAQUILL_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
