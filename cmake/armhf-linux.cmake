# Cross build for the routers: 32-bit ARM Linux (Debian's armhf toolchain and
# multiarch libraries, see scripts/cross-build).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Library hints from pkg-config must be the target's, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Test programs built for armhf run under user-mode emulation (ctest and the
# test discovery use this). The sysroot is the machine's own root: the armhf
# libraries are Debian's multiarch packages there (/usr/lib/arm-linux-gnueabihf,
# loader /lib/ld-linux-armhf.so.3). /usr/arm-linux-gnueabihf, the cross
# toolchain's copy of the C library, is an older build whose loader does not
# go with the multiarch libc.so.6: forked children crash under it.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L /)
