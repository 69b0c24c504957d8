#pragma once

#include <cstdint>
#include <span>

#include "huffcrypt/types.hpp"

namespace huffcrypt {

// Fills words from the kernel's random source (getrandom). Also declared in huffcrypt.hpp.
// @throws std::system_error "getrandom" when it gives nothing (the words are then zero).
HUFFCRYPT_API void randomWords(std::span<std::uint32_t> words);

}  // namespace huffcrypt
