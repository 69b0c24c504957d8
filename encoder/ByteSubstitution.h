#pragma once

// The loop for input that does not compress: every byte value has a code of 8 bits, so from a
// byte boundary on each byte's code is simply a byte, and each code's byte is simply a byte too.
// Internal to the code writer and the decoders.

#include <array>
#include <cstdint>
#include <span>

#include "common/KernelChoice.h"

namespace huffcrypt {

// out[i] = codes[bytes[i]] for every i. @pre out has room for bytes.size() bytes.
using SubstituteBytes = void (*)(const std::array<std::uint8_t, 256>& codes, std::span<const std::uint8_t> bytes,
                                 std::uint8_t* out);

// The loops: plain, AVX-512 VBMI.
const KernelTable<SubstituteBytes>& byteSubstitutions();

// The plain loop.
void substituteBytes(const std::array<std::uint8_t, 256>& codes, std::span<const std::uint8_t> bytes, std::uint8_t* out);

// The same with AVX-512 VBMI, 64 bytes a step. @pre the CPU has AVX-512 VBMI (cpu::hasAvx512Vbmi).
void substituteBytesVbmi(const std::array<std::uint8_t, 256>& codes, std::span<const std::uint8_t> bytes,
                         std::uint8_t* out);

}  // namespace huffcrypt
