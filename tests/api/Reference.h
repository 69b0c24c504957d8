#pragma once

// The library's readable reference encoder behind a declaration of standard types, so that the
// API tests compare with it while they include nothing of the library but its public headers.

#include <cstdint>
#include <span>
#include <vector>

#include <huffcrypt/types.hpp>

namespace huffcrypt::testing {

// The encoding of input under settings' key and IV, made by the reference encoder (the code bits
// as a string, packed into words, encrypted word by word): no bytes for an empty input.
std::vector<std::uint8_t> referenceEncoding(std::span<const std::uint8_t> input, const CipherSettings& settings);

}  // namespace huffcrypt::testing
