# Cross build for Windows x86-64 with Debian's mingw-w64.
#
# The posix-threads variants of the compilers are named explicitly: the default
# x86_64-w64-mingw32-g++ uses win32 threads, with which GCC 12 has no std::thread.
# Every executable is linked -static so that it imports no mingw runtime DLL
# (libstdc++, libgcc, libwinpthread); scripts/build-windows checks the imports.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LOXEN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LOXEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LOXEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LOXEN_MINGW_PREFIX}-windres)
set(CMAKE_AR ${LOXEN_MINGW_PREFIX}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${LOXEN_MINGW_PREFIX}-ranlib CACHE FILEPATH "ranlib")

# LOXEN_WIN_DEPS lists the install prefixes of the cross-built dependencies (OpenSSL,
# usrsctp, googletest). They are roots as well as prefixes, so that the ONLY modes
# below still find them and never re-root them under the mingw sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/${LOXEN_MINGW_PREFIX} ${LOXEN_WIN_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${LOXEN_WIN_DEPS})
# Programs (cmake, python, ninja) come from the build machine; libraries, headers and
# package files only from the target's roots (the mingw sysroot and the dependency
# prefixes the build script passes in).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# System libraries: FindOpenSSL adds ws2_32 and crypt32 for a static OpenSSL,
# cmake/usrsctp.cmake adds ws2_32 and iphlpapi, and CMake's Windows-GNU defaults
# already carry gdi32, advapi32 and user32.

# ctest (and gtest discovery) run the cross-built test programs through wine;
# scripts/build-windows names its wrapper here (tests/windows/wine-run).
find_program(LOXEN_WINE NAMES wine wine64)
if(LOXEN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LOXEN_WINE})
endif()
