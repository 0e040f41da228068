# Cross-compiles ses-send for 64-bit Arm Linux with Debian's cross compiler
# (apt-get install g++-11-aarch64-linux-gnu) against the arm64 -dev packages of the machine
# (dpkg --add-architecture arm64; apt-get install libssl-dev:arm64 ...: scripts/test_arm64.sh
# installs them). Use with
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Tests run under qemu-user (Debian's qemu-user) through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# GCC 11, whose C++ runtime (linked in statically) needs nothing newer than glibc 2.34.
set(SES_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${SES_CROSS_TRIPLET}-gcc-11)
set(CMAKE_CXX_COMPILER ${SES_CROSS_TRIPLET}-g++-11)

# The arm64 libraries live beside the host's, in their multiarch folder: look there, and ask
# pkg-config about those only, or FindOpenSSL takes the host's libssl.
set(CMAKE_LIBRARY_ARCHITECTURE ${SES_CROSS_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SES_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The programs of the build run under qemu-user, which finds the arm64 loader and libraries
# where libc6:arm64 and the other arm64 packages put them (/lib/ld-linux-aarch64.so.1,
# /usr/lib/aarch64-linux-gnu).
find_program(SES_QEMU_AARCH64 qemu-aarch64)
if(SES_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SES_QEMU_AARCH64})
endif()
