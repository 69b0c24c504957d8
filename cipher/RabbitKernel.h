#pragma once

// The keystream generator's working form of the Rabbit state. The counter system is one 256-bit
// addition of the constant vector plus the carry (RFC 4503, section 2.5), so the eight 32-bit
// counters are held as four 64-bit limbs, counter 2i in the low half of limb i, and the addition
// is four add-with-carry steps. The reference operations in Rabbit.h set the state up; the
// kernels only draw blocks from it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/Rabbit.h"
#include "common/KernelChoice.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace huffcrypt {

struct KernelState {
    std::array<std::uint32_t, 8> x{};
    std::array<std::uint64_t, 4> counter{};
    std::array<std::uint64_t, 4> previousCounter{};  // the counters before the latest update
    std::uint64_t carry = 0;                          // 0 or 1
};

// The counter constants as limbs: a_(2i) low, a_(2i+1) high.
inline constexpr std::uint64_t limbConstant(int i) {
    return kCounterConstants[2 * i] | static_cast<std::uint64_t>(kCounterConstants[2 * i + 1]) << 32;
}
inline constexpr std::uint64_t kLimbConstants[4] = {limbConstant(0), limbConstant(1), limbConstant(2), limbConstant(3)};

// One step of the counter system: the constants and the carry added to the counters as one
// 256-bit number, limb 0 lowest; the carry out of the top limb is the new carry. On x86-64 this
// is four add-with-carry instructions (unsigned __int128 arithmetic made GCC spill to memory).
__attribute__((always_inline)) inline void advanceCounters(std::uint64_t& c0, std::uint64_t& c1, std::uint64_t& c2,
                                                           std::uint64_t& c3, std::uint64_t& carry) {
#if defined(__x86_64__)
    unsigned long long l0, l1, l2, l3;
    unsigned char c = _addcarry_u64(static_cast<unsigned char>(carry), c0, kLimbConstants[0], &l0);
    c = _addcarry_u64(c, c1, kLimbConstants[1], &l1);
    c = _addcarry_u64(c, c2, kLimbConstants[2], &l2);
    c = _addcarry_u64(c, c3, kLimbConstants[3], &l3);
    c0 = l0, c1 = l1, c2 = l2, c3 = l3;
    carry = c;
#else
    std::uint64_t* limbs[4] = {&c0, &c1, &c2, &c3};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t sum;
        bool overflowA = __builtin_add_overflow(*limbs[i], kLimbConstants[i], &sum);
        bool overflowB = __builtin_add_overflow(sum, carry, &sum);
        *limbs[i] = sum;
        carry = overflowA || overflowB ? 1 : 0;
    }
#endif
}

// @pre state.a holds the counter constants (resetState loaded them).
KernelState toKernelState(const RabbitState& state);
RabbitState toRabbitState(const KernelState& state);

// Draws blockCount blocks and XORs block b into words[4b .. 4b+3].
using XorBlocks = void (*)(KernelState& state, std::uint32_t* words, std::size_t blockCount);

// The plain kernel, for every CPU.
void xorBlocksScalar(KernelState& state, std::uint32_t* words, std::size_t blockCount);

// @pre the CPU supports AVX2.
void xorBlocksAvx2(KernelState& state, std::uint32_t* words, std::size_t blockCount);

// @pre the CPU supports AVX-512BW and AVX-512 VBMI (cpu::hasAvx512Vbmi).
void xorBlocksAvx512Vbmi(KernelState& state, std::uint32_t* words, std::size_t blockCount);

using KeystreamKernel = KernelChoice<XorBlocks>;

// The kernels: scalar, AVX2, AVX-512 VBMI.
const KernelTable<XorBlocks>& keystreamKernels();

// The fastest this CPU runs; the keystream uses it unless told otherwise.
inline const KeystreamKernel& bestKernel() { return keystreamKernels().best(); }

}  // namespace huffcrypt
