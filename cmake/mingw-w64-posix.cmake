# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compilers, in their
# posix thread model (the default win32 one has no std::thread and no
# std::shared_mutex). Test programs run under wine (CMAKE_CROSSCOMPILING_EMULATOR),
# so CTest and gtest_discover_tests work as in a native build.
#
# PELLBOX_WINDOWS_DEPS names the folder that scripts/windows-deps fills with
# OpenSSL's libcrypto, Nettle, GoogleTest and nlohmann-json for this target;
# the environment variable of that name is taken when the cache has none.
#
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake -DPELLBOX_WINDOWS_DEPS=build/windows/deps

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(pellbox_mingw_host x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${pellbox_mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${pellbox_mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${pellbox_mingw_host}-windres)
set(CMAKE_AR ${pellbox_mingw_host}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${pellbox_mingw_host}-ranlib CACHE FILEPATH "Ranlib")

if(NOT PELLBOX_WINDOWS_DEPS AND DEFINED ENV{PELLBOX_WINDOWS_DEPS})
  set(PELLBOX_WINDOWS_DEPS "$ENV{PELLBOX_WINDOWS_DEPS}")
endif()
if(PELLBOX_WINDOWS_DEPS)
  get_filename_component(PELLBOX_WINDOWS_DEPS "${PELLBOX_WINDOWS_DEPS}" ABSOLUTE)
endif()
set(PELLBOX_WINDOWS_DEPS "${PELLBOX_WINDOWS_DEPS}" CACHE PATH "Libraries built for Windows by scripts/windows-deps")
# try_compile projects read this file again and need the same value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELLBOX_WINDOWS_DEPS)

# Libraries, headers and packages come from the target's folders only, never
# from the build machine's own /usr.
set(CMAKE_FIND_ROOT_PATH ${PELLBOX_WINDOWS_DEPS} /usr/${pellbox_mingw_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for the target too (Nettle's nettle.pc, zlib's zlib.pc).
set(ENV{PKG_CONFIG_LIBDIR} "${PELLBOX_WINDOWS_DEPS}/lib/pkgconfig:/usr/${pellbox_mingw_host}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Everything is linked statically: one pellbox.exe without DLLs beside it
# (the C++ run time, libgcc and winpthread included).
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
if(NOT ZLIB_LIBRARY)
  # FindZLIB of CMake 3.25 would take the DLL's import library libz.dll.a.
  set(ZLIB_LIBRARY /usr/${pellbox_mingw_host}/lib/libz.a CACHE FILEPATH "zlib, static")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(PELLBOX_WINE NAMES wine wine64 wine-stable)
if(PELLBOX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLBOX_WINE})
endif()
