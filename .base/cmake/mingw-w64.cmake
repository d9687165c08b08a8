# Cross-build for 64-bit Windows with mingw-w64 (posix threads for std::thread); tests run under wine.
#   cmake -S . -B build-winhost -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Configured this way the project builds only what needs no Qt: the Windows native host and its tests.
set(MIRELO_WINDOWS_HOST_ONLY ON)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MIRELO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MIRELO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIRELO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MIRELO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MIRELO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the test programs start under a bare wine prefix without the mingw DLLs on its path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(MIRELO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT MIRELO_WINE64)
  find_program(MIRELO_WINE64 NAMES wine64 wine)
endif()
if(MIRELO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIRELO_WINE64})
endif()
