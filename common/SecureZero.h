#pragma once

#include <cstddef>

#include "huffcrypt/types.hpp"

namespace huffcrypt {

// Overwrites memory that held key material with zeros, in a way the compiler may not remove
// (also declared in huffcrypt.hpp, for the library's callers).
HUFFCRYPT_API void secureZero(void* memory, std::size_t size);

}  // namespace huffcrypt
