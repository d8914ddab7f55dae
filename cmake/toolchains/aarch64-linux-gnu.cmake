# Cross build for 64-bit Arm Linux with Debian's aarch64-linux-gnu cross compilers. Target libraries
# (jsoncpp, GoogleTest, libnl) come from the arm64 packages of a multiarch host, so they live in
# /usr/lib/aarch64-linux-gnu next to the host's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Host tools (code generators, scdoc) run natively; headers, libraries and package files are taken
# only from the target's C library prefix and the arm64 multiarch folders.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see the arm64 .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test binaries run under user-mode emulation; -L tells the emulator where the target's dynamic
# loader lives. The loader must come from the same C library build as the libc.so.6 it then loads:
# with the arm64 multiarch packages installed, that is the host's /lib/ld-linux-aarch64.so.1 next
# to /lib/aarch64-linux-gnu/libc.so.6 (the loader of the cross prefix /usr/aarch64-linux-gnu may be
# an older build, and mixing the two makes pthread_create loop for ever).
find_program(VELTO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VELTO_QEMU_AARCH64)
  if(EXISTS /lib/ld-linux-aarch64.so.1 AND EXISTS /lib/aarch64-linux-gnu/libc.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VELTO_QEMU_AARCH64};-L;/")
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VELTO_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
  endif()
endif()
