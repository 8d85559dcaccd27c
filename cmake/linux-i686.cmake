# Cross compiling the 32-bit x86 Linux build with Debian's i686-linux-gnu
# compilers: the 32-bit code paths of the Windows build (32-bit size_t and
# pointers, stdcall calls into a loaded library and callbacks from its
# threads) run here under qemu-i386's user-mode emulation, on a machine that
# runs no 32-bit code itself. Made by scripts/build-i386.
#
# The cross compiler rather than gcc-multilib: its C library lives in a
# folder of its own (/usr/i686-linux-gnu) and the machine needs no i386
# package architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2 arithmetic as the Windows build has it: the same rounding (no x87
# excess precision), and the same aligned SSE accesses that fault on a
# misaligned stack.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Every program runs under qemu-i386, its libraries from the cross
# compiler's folder. LD_LIBRARY_PATH=/lib (that folder's lib, through -L)
# keeps the guest's loader away from /etc/ld.so.cache, which names the
# host's own 32-bit C library (libc6-i386) when it is installed: two glibc
# builds mixed in one process hang every threaded program.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu -E LD_LIBRARY_PATH=/lib)
