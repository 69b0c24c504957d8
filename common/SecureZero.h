#pragma once

#include <cstddef>
#include <cstring>

namespace huffcrypt {

// Overwrites memory that held key material with zeros, in a way the compiler may not remove: the
// empty assembly statement after the memset may read the memory, so the stores must happen.
// (As glibc's explicit_bzero does; a loop of volatile byte stores was many times slower.)
inline void secureZero(void* memory, std::size_t size) {
    std::memset(memory, 0, size);
    __asm__ __volatile__("" : : "r"(memory) : "memory");
}

}  // namespace huffcrypt
