# SPDX-License-Identifier: MIT
# Cross-compiles dravix.exe (and the DLL) for 32-bit Windows with MinGW-w64 (Debian package
# g++-mingw-w64-i686). The program is linked statically, so it needs no DLL
# beyond those every Windows system has (KERNEL32 and the C runtime msvcrt).
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DBUILD_TESTING=OFF
#   cmake --build build-windows --target dravix
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(DRAVIX_MINGW_TRIPLE i686-w64-mingw32)
# The posix thread model carries the whole C++20 thread and mutex support of
# libstdc++; linked statically, it adds no DLL to the program.
set(CMAKE_C_COMPILER ${DRAVIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DRAVIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DRAVIX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DRAVIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The DLL (BUILD_SHARED_LIBS=ON) holds the C++ runtime and the thread
# library the same way.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# The static runtime libraries carry debugging sections; a release program
# leaves them out.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")

# The benchmarks and the encoder need libraries that exist only on the build
# host; the cross build makes the converter alone unless asked otherwise.
set(DRAVIX_BENCH OFF CACHE BOOL "Build the benchmarks (needs Google Benchmark)")
set(DRAVIX_ENCODER OFF CACHE BOOL "Build dravix-encode (needs libsndfile)")
