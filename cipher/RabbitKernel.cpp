#include "cipher/RabbitKernel.h"

#include <vector>

#include "platform/CpuFeatures.h"

namespace huffcrypt {

namespace {

std::uint32_t rotl(std::uint32_t value, std::int32_t count) { return rotl32(value, count); }
std::uint32_t g(std::uint32_t x, std::uint32_t c) { return gFunction(x, c); }

inline std::uint32_t low(std::uint64_t limb) { return static_cast<std::uint32_t>(limb); }
inline std::uint32_t high(std::uint64_t limb) { return static_cast<std::uint32_t>(limb >> 32); }

}  // namespace

KernelState toKernelState(const RabbitState& state) {
    KernelState kernel;
    kernel.x = state.x;
    for (int i = 0; i < 4; ++i) {
        kernel.counter[i] = state.c[2 * i] | static_cast<std::uint64_t>(state.c[2 * i + 1]) << 32;
        kernel.previousCounter[i] = state.cOld[2 * i] | static_cast<std::uint64_t>(state.cOld[2 * i + 1]) << 32;
    }
    kernel.carry = state.carry;
    return kernel;
}

RabbitState toRabbitState(const KernelState& kernel) {
    RabbitState state;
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
    if (blockCount == 0) return;
    // Working on locals lets the compiler keep the whole state in registers.
    std::uint32_t x0 = state.x[0], x1 = state.x[1], x2 = state.x[2], x3 = state.x[3];
    std::uint32_t x4 = state.x[4], x5 = state.x[5], x6 = state.x[6], x7 = state.x[7];
    std::uint64_t c0 = state.counter[0], c1 = state.counter[1], c2 = state.counter[2], c3 = state.counter[3];
    std::uint64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    std::uint64_t carry = state.carry;
    for (std::size_t block = 0; block < blockCount; ++block) {
        p0 = c0, p1 = c1, p2 = c2, p3 = c3;
        advanceCounters(c0, c1, c2, c3, carry);

        std::uint32_t g0 = g(x0, low(c0)), g1 = g(x1, high(c0)), g2 = g(x2, low(c1)), g3 = g(x3, high(c1));
        std::uint32_t g4 = g(x4, low(c2)), g5 = g(x5, high(c2)), g6 = g(x6, low(c3)), g7 = g(x7, high(c3));
        x0 = g0 + rotl(g7, 16) + rotl(g6, 16);
        x1 = g1 + rotl(g0, 8) + g7;
        x2 = g2 + rotl(g1, 16) + rotl(g0, 16);
        x3 = g3 + rotl(g2, 8) + g1;
        x4 = g4 + rotl(g3, 16) + rotl(g2, 16);
        x5 = g5 + rotl(g4, 8) + g3;
        x6 = g6 + rotl(g5, 16) + rotl(g4, 16);
        x7 = g7 + rotl(g6, 8) + g5;

        std::uint32_t* group = words + 4 * block;
        group[0] ^= x0 ^ (x5 >> 16) ^ (x3 << 16);
        group[1] ^= x2 ^ (x7 >> 16) ^ (x5 << 16);
        group[2] ^= x4 ^ (x1 >> 16) ^ (x7 << 16);
        group[3] ^= x6 ^ (x3 >> 16) ^ (x1 << 16);
    }
    state.x = {x0, x1, x2, x3, x4, x5, x6, x7};
    state.counter = {c0, c1, c2, c3};
    state.previousCounter = {p0, p1, p2, p3};
    state.carry = carry;
}

namespace {

std::vector<KeystreamKernel> detectKernels() {
    std::vector<KeystreamKernel> kernels = {{"scalar", xorBlocksScalar}};
#ifdef HUFFCRYPT_X86_KERNELS
    if (cpu::hasAvx2()) kernels.push_back({"avx2", xorBlocksAvx2});
#endif
    return kernels;
}

}  // namespace

std::span<const KeystreamKernel> availableKernels() {
    static const std::vector<KeystreamKernel> kernels = detectKernels();
    return kernels;
}

const KeystreamKernel& bestKernel() { return availableKernels().back(); }

}  // namespace huffcrypt
