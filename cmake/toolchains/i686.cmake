# Cross build for i686 Linux. Its programs run on this x86-64 machine's CPU in its 32-bit mode,
# started by the cross build's own dynamic loader so that they find its libraries under
# /usr/i686-linux-gnu. Not under qemu-i386: Debian's qemu-user 7.2 hangs in pthread_create of
# this glibc, so no threaded run would end.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(huffcrypt_triple i686-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
