# Cross-compiles ses-send for 64-bit Windows with Debian's mingw-w64 (posix-threads variant:
# apt-get install g++-mingw-w64-x86-64-posix). Use with
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Tests run under Wine (Debian's wine64) through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SES_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SES_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SES_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SES_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${SES_MINGW_TRIPLET}-dlltool)

# Look for headers, libraries and packages in the mingw sysroot only, so that no host header
# or library slips into the Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${SES_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into the executable: it needs only DLLs that ship with
# Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Release executables ship without symbols (about half the size).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Debian installs the 64-bit loader outside PATH.
find_program(SES_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(SES_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SES_WINE64})
endif()
