/*
 * Converts the cipher state to and from 64-bit counter limbs, and draws keystream from that form
 * one block at a time. Pairing the counters lets ordinary 64-bit addition pass the carry inside
 * each pair, so only the carries between limbs need handling. The table at the end offers this
 * plain loop beside the vector kernels built for x86.
 */
#include "cipher/RabbitKernel.h"

#include "common/CpuFeatures.h"

namespace huffcrypt {

namespace {

inline std::uint32_t low(std::uint64_t limb) { return static_cast<std::uint32_t>(limb); }
inline std::uint32_t high(std::uint64_t limb) { return static_cast<std::uint32_t>(limb >> 32); }

}  // namespace

KernelState toKernelState(const RabbitState& state) {
    KernelState kernel;
    kernel.x = state.x;
    for (int i = 0; i < 4; ++i) {
        // The cast comes before the shift because a 32-bit value cannot be shifted by 32. Counters
        // 1 and 2 become 0x0000000200000001.
        kernel.counter[i] = state.c[2 * i] | static_cast<std::uint64_t>(state.c[2 * i + 1]) << 32;
        kernel.previousCounter[i] = state.cOld[2 * i] | static_cast<std::uint64_t>(state.cOld[2 * i + 1]) << 32;
    }
    kernel.carry = state.carry;
    return kernel;
}

RabbitState toRabbitState(const KernelState& kernel) {
    RabbitState state;
    // KernelState has no counter constants, so they are loaded here; without them a later
    // updateCounters would add zeros.
    resetState(state);
    state.x = kernel.x;
    for (int i = 0; i < 4; ++i) {
        state.c[2 * i] = low(kernel.counter[i]);
        state.c[2 * i + 1] = high(kernel.counter[i]);
        state.cOld[2 * i] = low(kernel.previousCounter[i]);
        state.cOld[2 * i + 1] = high(kernel.previousCounter[i]);
    }
    state.carry = static_cast<std::uint32_t>(kernel.carry);
    return state;
}

void xorBlocksScalar(KernelState& state, std::uint32_t* words, std::size_t blockCount) {
    // Without this return, the zeros in p0 to p3 would replace previousCounter although no step
    // was made.
    if (blockCount == 0) return;
    // Working on locals lets the compiler keep the whole state in registers.
    std::array<std::uint32_t, 8> x = state.x;
    std::uint64_t c0 = state.counter[0], c1 = state.counter[1], c2 = state.counter[2], c3 = state.counter[3];
    std::uint64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    std::uint64_t carry = state.carry;
    for (std::size_t block = 0; block < blockCount; ++block) {
        // Saved before the step, so after the last block these hold the counters one step back, as
        // cOld does.
        p0 = c0, p1 = c1, p2 = c2, p3 = c3;
        advanceCounters(c0, c1, c2, c3, carry);

        // Uses the counters just advanced, in the same order as nextState.
        x = mixG({gFunction(x[0], low(c0)), gFunction(x[1], high(c0)), gFunction(x[2], low(c1)),
                  gFunction(x[3], high(c1)), gFunction(x[4], low(c2)), gFunction(x[5], high(c2)),
                  gFunction(x[6], low(c3)), gFunction(x[7], high(c3))});
        std::array<std::uint32_t, 4> stream = keystreamBlock(x);
        std::uint32_t* group = words + 4 * block;
        for (int m = 0; m < 4; ++m) group[m] ^= stream[m];
    }
    state.x = x;
    state.counter = {c0, c1, c2, c3};
    state.previousCounter = {p0, p1, p2, p3};
    // Keeping the carry lets a later call continue the stream: two blocks and then three match
    // five at once.
    state.carry = carry;
}

const KernelTable<XorBlocks>& keystreamKernels() {
    static constexpr KeystreamKernel kKernels[] = {
        {"scalar", xorBlocksScalar, everyCpu},
#ifdef HUFFCRYPT_X86_KERNELS
        {"avx2", xorBlocksAvx2, cpu::hasAvx2},
        {"avx512vbmi", xorBlocksAvx512Vbmi, cpu::hasAvx512Vbmi},
#endif
    };
    static const KernelTable<XorBlocks> table(kKernels);
    return table;
}

}  // namespace huffcrypt
