# Cross build for 64-bit Arm Linux on an x86-64 Debian host, with Debian's
# cross compiler and the arm64 (multiarch) library packages that
# scripts/setup_arm.sh installs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross package's own files live under /usr/aarch64-linux-gnu, the arm64
# libraries and their CMake/pkg-config files under /usr/lib/aarch64-linux-gnu:
# both roots are searched (Boost's CONFIG package is found only through "/").
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Arm programs of the build (tests, test discovery) run under qemu's user-mode
# emulator. "-L /" makes it load the arm64 libc's own loader from
# /lib/ld-linux-aarch64.so.1; the cross package's loader under
# /usr/aarch64-linux-gnu does not match the arm64 libc, and with that mix
# fork() and pthread_create() never return.
find_program(KIV_QEMU_AARCH64 qemu-aarch64-static)
if(KIV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIV_QEMU_AARCH64} -L /)
endif()
