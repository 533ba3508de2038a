# Cross build for 32-bit ARM devices (armhf) with Debian's cross compiler and the :armhf
# development packages installed through multiarch:
#   dpkg --add-architecture armhf && apt-get install g++-arm-linux-gnueabihf libpaho-mqttpp-dev:armhf ...
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Test programs run under qemu-arm. It is used without -L: the binaries find their libraries
# through the multiarch directories of the host, and -L breaks threaded programs with Debian's
# armhf libc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The notes about the ABI change of GCC 7.1 concern only code built with older compilers.
# 64-bit file offsets: with the 32-bit default, files from 2 GiB (downloaded applications and
# models, logs) cannot be written or stat'ed, and readdir fails with EOVERFLOW on directories
# whose entries carry 64-bit cookies (NFS, and any file system under qemu-arm on a 64-bit host).
# No library interface the suite uses passes off_t, so this is safe with Debian's armhf libraries.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -D_FILE_OFFSET_BITS=64")

find_program(EDGE_QEMU_ARM qemu-arm)
if(EDGE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EDGE_QEMU_ARM})
endif()

# Headers and libraries come from the host's multiarch directories (/usr/include,
# /usr/lib/arm-linux-gnueabihf); programs run during the build come from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
