# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler
# (package g++-mingw-w64-x86-64):
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   cmake --build build-win          # -> build-win/trolvane.exe
#
# The program is linked statically, so trolvane.exe needs no MinGW runtime
# DLLs beside it. The test suite needs GoogleTest built for the host, so it is
# off here unless asked for.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TROLVANE_MINGW_PREFIX x86_64-w64-mingw32)
# The posix-thread variant carries std::thread and std::mutex; the win32 one
# of GCC 12 does not. With -static its thread library is linked in.
find_program(CMAKE_C_COMPILER NAMES ${TROLVANE_MINGW_PREFIX}-gcc-posix ${TROLVANE_MINGW_PREFIX}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TROLVANE_MINGW_PREFIX}-g++-posix ${TROLVANE_MINGW_PREFIX}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TROLVANE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TROLVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# zlib (Debian's libz-mingw-w64-dev) linked in too, not as zlib1.dll. Debian
# has no bzip2 for MinGW: the Windows programs tell bzip2 input and say so.
set(ZLIB_USE_STATIC_LIBS ON)
# GCC cannot align the stack beyond 16 bytes on Win64, so a spilled 32-byte
# vector would be stored with an aligned move at an unaligned address; the
# assembler turns those moves into unaligned ones.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

set(TROLVANE_BUILD_TESTS OFF CACHE BOOL "Build the test suite")
