# Cross build for s390x Linux; ctest and the tests run its programs under qemu-s390x (package
# qemu-user), which finds their shared libraries under /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(huffcrypt_triple s390x-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
