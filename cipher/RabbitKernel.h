#pragma once

// The keystream generator's working form of the Rabbit state. The counter system is one 256-bit
// addition of the constant vector plus the carry (RFC 4503, section 2.5), so the eight 32-bit
// counters are held as four 64-bit limbs, counter 2i in the low half of limb i, and the addition
// is four add-with-carry steps. The reference operations in Rabbit.h set the state up; the
// kernels only draw blocks from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/Rabbit.h"

namespace huffcrypt {

struct KernelState {
    std::array<std::uint32_t, 8> x{};
    std::array<std::uint64_t, 4> counter{};
    std::array<std::uint64_t, 4> previousCounter{};  // the counters before the latest update
    std::uint64_t carry = 0;                          // 0 or 1
};

// The counter constants a_0..a_7 as limbs: a_(2i) low, a_(2i+1) high.
inline constexpr std::uint64_t kLimbConstants[4] = {0xD34D34D34D34D34DULL, 0x4D34D34D34D34D34ULL,
                                                    0x34D34D34D34D34D3ULL, 0xD34D34D34D34D34DULL};

// One step of the counter system: the constants and the carry added to the counters as one
// 256-bit number, limb 0 lowest; the carry out of the top limb is the new carry.
__attribute__((always_inline)) inline void advanceCounters(std::uint64_t& c0, std::uint64_t& c1, std::uint64_t& c2,
                                                           std::uint64_t& c3, std::uint64_t& carry) {
    __extension__ using Uint128 = unsigned __int128;
    Uint128 sum = static_cast<Uint128>(c0) + kLimbConstants[0] + carry;
    c0 = static_cast<std::uint64_t>(sum);
    sum = static_cast<Uint128>(c1) + kLimbConstants[1] + static_cast<std::uint64_t>(sum >> 64);
    c1 = static_cast<std::uint64_t>(sum);
    sum = static_cast<Uint128>(c2) + kLimbConstants[2] + static_cast<std::uint64_t>(sum >> 64);
    c2 = static_cast<std::uint64_t>(sum);
    sum = static_cast<Uint128>(c3) + kLimbConstants[3] + static_cast<std::uint64_t>(sum >> 64);
    c3 = static_cast<std::uint64_t>(sum);
    carry = static_cast<std::uint64_t>(sum >> 64);
}

// @pre state.a holds the counter constants (resetState loaded them).
KernelState toKernelState(const RabbitState& state);
RabbitState toRabbitState(const KernelState& state);

// Draws blockCount blocks and XORs block b into words[4b .. 4b+3].
using XorBlocks = void (*)(KernelState& state, std::uint32_t* words, std::size_t blockCount);

void xorBlocksScalar(KernelState& state, std::uint32_t* words, std::size_t blockCount);

// @pre the CPU supports AVX2.
void xorBlocksAvx2(KernelState& state, std::uint32_t* words, std::size_t blockCount);

struct KeystreamKernel {
    const char* name;
    XorBlocks xorBlocks;
};

// Every kernel this CPU can run, the plain one first.
std::span<const KeystreamKernel> availableKernels();

// The fastest of them; the keystream uses it unless told otherwise.
const KeystreamKernel& bestKernel();

}  // namespace huffcrypt
