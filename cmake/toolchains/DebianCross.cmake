# What every cross build shares: Debian's cross compilers for huffcrypt_triple (package
# g++-<triple>), and libraries and headers found only under /usr/<triple>. The including file sets
# CMAKE_SYSTEM_PROCESSOR, huffcrypt_triple and the emulator ctest runs the programs with; the
# tests run the tool the same way through HUFFCRYPT_TEST_WRAPPER (the cross test presets).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${huffcrypt_triple}-gcc)
set(CMAKE_CXX_COMPILER ${huffcrypt_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${huffcrypt_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
