# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers (the
# posix thread model: std::thread and std::mutex need it). The libraries
# built by scripts/build-windows-deps.sh are found in METRONOME_DEPS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES METRONOME_DEPS_PREFIX)
if(METRONOME_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${METRONOME_DEPS_PREFIX})
  # Only the cross-built libraries, never the build machine's own.
  set(ENV{PKG_CONFIG_LIBDIR} ${METRONOME_DEPS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One .exe that needs no DLL of the compiler's (libstdc++, winpthread).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
