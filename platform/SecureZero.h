#pragma once

#include <cstddef>

namespace huffcrypt {

// Overwrites memory that held key material with zeros, in a way the compiler may not remove.
inline void secureZero(void* memory, std::size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace huffcrypt
