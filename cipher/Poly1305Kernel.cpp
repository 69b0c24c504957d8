// The Poly1305 fast path (RFC 8439, section 2.5): the accumulator h in 64-bit limbs with 128-bit
// products, r's powers in 26-bit limbs for the joins of pieces and the vector kernel, and the
// choice of kernel by CPU features.

#include "cipher/Poly1305Kernel.h"
#include "common/CpuFeatures.h"
#include "common/SecureZero.h"

namespace huffcrypt {

namespace poly1305Detail {

namespace {

constexpr std::uint32_t kLimbMask = (1U << 26) - 1;

// A 128-bit value as two 64-bit halves: unsigned __int128 where the compiler has it, 32-bit
// partial products elsewhere (32-bit targets).
#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Wide;

inline Wide multiply(std::uint64_t a, std::uint64_t b) { return static_cast<Wide>(a) * b; }
inline Wide widen(std::uint64_t a) { return a; }
inline std::uint64_t lowHalf(Wide value) { return static_cast<std::uint64_t>(value); }
inline std::uint64_t highHalf(Wide value) { return static_cast<std::uint64_t>(value >> 64); }
#else
struct Wide {
    std::uint64_t low, high;
};

inline Wide operator+(Wide a, Wide b) {
    std::uint64_t low = a.low + b.low;
    return {low, a.high + b.high + (low < a.low ? 1 : 0)};
}

inline Wide multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t aLow = a & 0xFFFFFFFF, aHigh = a >> 32, bLow = b & 0xFFFFFFFF, bHigh = b >> 32;
    std::uint64_t lowLow = aLow * bLow, lowHigh = aLow * bHigh, highLow = aHigh * bLow, highHigh = aHigh * bHigh;
    std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFF) + (highLow & 0xFFFFFFFF);
    return {(lowLow & 0xFFFFFFFF) | (middle << 32), highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32)};
}
inline Wide widen(std::uint64_t a) { return {a, 0}; }
inline std::uint64_t lowHalf(Wide value) { return value.low; }
inline std::uint64_t highHalf(Wide value) { return value.high; }
#endif

// h = (h + block + highBit 2^128) * r mod p for each block, with r = r0 + r1 2^64 clamped: r0 and
// r1 are below 2^60 and r1 is a multiple of 4, so r1 2^128 = (r1 / 4) 2^130 = 5 r1 / 4 (mod p),
// and the products that land at 2^128 and beyond fold back as multiples of s1 = 5 r1 / 4.
inline void accumulate(std::array<std::uint64_t, 3>& h, const Poly1305KeyState& key, const std::uint8_t* blocks,
                       std::size_t blockCount, std::uint64_t highBit) {
    std::uint64_t h0 = h[0], h1 = h[1], h2 = h[2];
    const std::uint64_t r0 = key.r0, r1 = key.r1, s1 = r1 + (r1 >> 2);
    for (std::size_t b = 0; b < blockCount; ++b, blocks += kPoly1305BlockSize) {
        Wide sum = widen(h0) + widen(loadLittleEndian64(blocks));
        h0 = lowHalf(sum);
        sum = widen(h1) + widen(loadLittleEndian64(blocks + 8)) + widen(highHalf(sum));
        h1 = lowHalf(sum);
        h2 += highHalf(sum) + highBit;

        // h2 is below 16, so no sum overflows its 128 bits.
        Wide d0 = multiply(h0, r0) + multiply(h1, s1);
        Wide d1 = multiply(h0, r1) + multiply(h1, r0) + multiply(h2, s1) + widen(highHalf(d0));
        std::uint64_t d2 = h2 * r0 + highHalf(d1);
        h0 = lowHalf(d0);
        h1 = lowHalf(d1);

        // The bits from 2^130 on come back as 5 times their value (2^130 = 5 mod p).
        std::uint64_t fold = (d2 & ~std::uint64_t{3}) + (d2 >> 2);
        h2 = d2 & 3;
        sum = widen(h0) + widen(fold);
        h0 = lowHalf(sum);
        sum = widen(h1) + widen(highHalf(sum));
        h1 = lowHalf(sum);
        h2 += highHalf(sum);
    }
    h = {h0, h1, h2};
}

}  // namespace

void poly1305ShortBlock(std::array<std::uint64_t, 3>& h, const Poly1305KeyState& key, const std::uint8_t* bytes,
                        std::size_t byteCount) {
    std::array<std::uint8_t, kPoly1305BlockSize> padded{};
    for (std::size_t i = 0; i < byteCount; ++i) padded[i] = bytes[i];
    padded[byteCount] = 1;
    accumulate(h, key, padded.data(), 1, 0);
}

namespace {

// h with its bits from 2^130 on folded back in (2^130 = 5 mod p): below 2^130 + 2^64, its top
// limb below 8.
std::array<std::uint64_t, 3> foldAbove130(const std::array<std::uint64_t, 3>& h) {
    std::uint64_t h2 = h[2];
    Wide sum = widen(h[0]) + widen((h2 & ~std::uint64_t{3}) + (h2 >> 2));
    std::uint64_t h0 = lowHalf(sum);
    sum = widen(h[1]) + widen(highHalf(sum));
    return {h0, lowHalf(sum), (h2 & 3) + highHalf(sum)};
}

}  // namespace

std::array<std::uint32_t, 4> reduceFully(const std::array<std::uint64_t, 3>& h) {
    // First below 2^130 + 2^64, then at most one p to subtract: g = h + 5 - 2^130 when h >= p.
    auto [h0, h1, h2] = foldAbove130(h);
    Wide sum = widen(h0) + widen(5);
    std::uint64_t g0 = lowHalf(sum);
    sum = widen(h1) + widen(highHalf(sum));
    std::uint64_t g1 = lowHalf(sum);
    std::uint64_t g2 = h2 + highHalf(sum);
    std::uint64_t useG = 0 - (g2 >> 2);  // all ones when h >= p
    h0 = (h0 & ~useG) | (g0 & useG);
    h1 = (h1 & ~useG) | (g1 & useG);
    return {static_cast<std::uint32_t>(h0), static_cast<std::uint32_t>(h0 >> 32), static_cast<std::uint32_t>(h1),
            static_cast<std::uint32_t>(h1 >> 32)};
}

Limbs26 multiplyModP(const Limbs26& a, const Limbs26& b) {
    // Limb i is at 2^(26 i); a product that lands at 2^130 or beyond comes back times 5.
    std::uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4];
    std::uint64_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3], b4 = b[4];
    std::uint64_t b1x5 = 5 * b1, b2x5 = 5 * b2, b3x5 = 5 * b3, b4x5 = 5 * b4;
    std::uint64_t d[5] = {a0 * b0 + a1 * b4x5 + a2 * b3x5 + a3 * b2x5 + a4 * b1x5,
                          a0 * b1 + a1 * b0 + a2 * b4x5 + a3 * b3x5 + a4 * b2x5,
                          a0 * b2 + a1 * b1 + a2 * b0 + a3 * b4x5 + a4 * b3x5,
                          a0 * b3 + a1 * b2 + a2 * b1 + a3 * b0 + a4 * b4x5,
                          a0 * b4 + a1 * b3 + a2 * b2 + a3 * b1 + a4 * b0};
    for (int i = 0; i < 4; ++i) {
        d[i + 1] += d[i] >> 26;
        d[i] &= kLimbMask;
    }
    d[0] += 5 * (d[4] >> 26);
    d[4] &= kLimbMask;
    d[1] += d[0] >> 26;
    d[0] &= kLimbMask;
    return {static_cast<std::uint32_t>(d[0]), static_cast<std::uint32_t>(d[1]), static_cast<std::uint32_t>(d[2]),
            static_cast<std::uint32_t>(d[3]), static_cast<std::uint32_t>(d[4])};
}

Limbs26 toLimbs26(const std::array<std::uint64_t, 3>& h) {
    // Bits from 2^130 on folded first, so that limb 4 stays below 2^27.
    auto [h0, h1, h2] = foldAbove130(h);
    return {static_cast<std::uint32_t>(h0 & kLimbMask), static_cast<std::uint32_t>((h0 >> 26) & kLimbMask),
            static_cast<std::uint32_t>(((h0 >> 52) | (h1 << 12)) & kLimbMask),
            static_cast<std::uint32_t>((h1 >> 14) & kLimbMask), static_cast<std::uint32_t>((h1 >> 40) | (h2 << 24))};
}

std::array<std::uint64_t, 3> fromLimbs26(const Limbs26& limbs) {
    std::uint64_t l[5] = {limbs[0], limbs[1], limbs[2], limbs[3], limbs[4]};
    for (int i = 0; i < 4; ++i) {
        l[i + 1] += l[i] >> 26;
        l[i] &= kLimbMask;
    }
    l[0] += 5 * (l[4] >> 26);
    l[4] &= kLimbMask;
    for (int i = 0; i < 4; ++i) {
        l[i + 1] += l[i] >> 26;
        l[i] &= kLimbMask;
    }
    // Limbs 0 to 3 below 2^26, limb 4 at most 2^26: h[2] is at most 4.
    return {l[0] | l[1] << 26 | l[2] << 52, l[2] >> 12 | l[3] << 14 | l[4] << 40, l[4] >> 24};
}

Limbs26 powerOfR(const Poly1305KeyState& key, std::uint64_t exponent) {
    Limbs26 result = {1, 0, 0, 0, 0};
    Limbs26 square = key.powers[0];
    for (; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result = multiplyModP(result, square);
        if (exponent > 1) square = multiplyModP(square, square);
    }
    return result;
}

void setUpKeyState(Poly1305KeyState& key, Poly1305Key oneTimeKey) {
    OneTimeKeyHalves halves = splitOneTimeKey(oneTimeKey);
    key.r0 = halves.r[0] | static_cast<std::uint64_t>(halves.r[1]) << 32;
    key.r1 = halves.r[2] | static_cast<std::uint64_t>(halves.r[3]) << 32;
    key.s = halves.s;
    key.powers[0] = toLimbs26({key.r0, key.r1, 0});
    for (std::size_t i = 1; i < key.powers.size(); ++i) key.powers[i] = multiplyModP(key.powers[i - 1], key.powers[0]);
    secureZero(&halves, sizeof halves);
}

}  // namespace poly1305Detail

void poly1305BlocksScalar(std::array<std::uint64_t, 3>& h, const Poly1305KeyState& key, const std::uint8_t* blocks,
                          std::size_t blockCount) {
    poly1305Detail::accumulate(h, key, blocks, blockCount, 1);
}

const KernelTable<Poly1305Blocks>& poly1305Kernels() {
    static constexpr Poly1305Kernel kKernels[] = {
        {"scalar", poly1305BlocksScalar, everyCpu},
#ifdef HUFFCRYPT_X86_KERNELS
        {"avx2", poly1305BlocksAvx2, cpu::hasAvx2},
#endif
    };
    static const KernelTable<Poly1305Blocks> table(kKernels);
    return table;
}

}  // namespace huffcrypt
