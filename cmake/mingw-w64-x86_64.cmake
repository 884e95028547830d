# Cross build for Windows x86-64 with Debian's MinGW-w64 toolchain (the POSIX
# threads variant, which std::thread and std::mutex need). Everything is linked
# statically, so the .exe runs on a plain Windows machine with nothing beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the MinGW root and the prefix the Windows
# set-up builds; programs (the build's own tools) from this machine.
if(DEFINED ENV{CORVANE_WINDOWS_DEPS})
  set(corvane_windows_deps_default "$ENV{CORVANE_WINDOWS_DEPS}")
else()
  set(corvane_windows_deps_default "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix")
endif()
set(CORVANE_WINDOWS_DEPS "${corvane_windows_deps_default}" CACHE PATH
    "Prefix of the Windows builds of libcurl, nghttp2, utf8proc and GoogleTest")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${CORVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, through a wrapper that keeps one Wine prefix
# for the build.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
