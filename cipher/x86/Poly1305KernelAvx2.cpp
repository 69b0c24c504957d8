// The Poly1305 kernel with AVX2 (RFC 8439, section 2.5): four accumulators side by side, one per
// 64-bit lane, each a number modulo p = 2^130 - 5 in five 26-bit limbs (one vector per limb), so
// that one vector multiply (32 x 32 -> 64 bits) serves four blocks.
//
// For whole blocks m_0 .. m_(n-1), n = 4 G, the serial accumulator is
//   h r^n + sum_i m_i r^(n-i).
// Lane j takes the blocks m_(4g+j): it starts at m_j (lane 0 at h + m_0) and is multiplied by r^4
// before each next block of its own; at the end lane j is multiplied by r^(4-j) and the four lanes
// are added, which gives every m_i its power r^(n-i) and h its r^n.

#include <immintrin.h>

#include "cipher/Poly1305Kernel.h"
#include "common/SecureZero.h"

namespace huffcrypt {

namespace {

#define HUFFCRYPT_AVX2 __attribute__((target("avx2")))

using poly1305Detail::Limbs26;

// A number per lane: limb i of each lane's number in vector i.
struct LaneNumbers {
    __m256i limb[5];
};

// Each limb of a factor, and five times it for the products that fold back from 2^130 on.
struct LaneFactor {
    __m256i limb[5];
    __m256i limbTimes5[5];
};

HUFFCRYPT_AVX2 inline __m256i times5(__m256i value) { return _mm256_add_epi64(value, _mm256_slli_epi64(value, 2)); }

// lanes[j] in lane j.
HUFFCRYPT_AVX2 LaneFactor laneFactor(const Limbs26& lane0, const Limbs26& lane1, const Limbs26& lane2, const Limbs26& lane3) {
    LaneFactor factor;
    for (int i = 0; i < 5; ++i) {
        factor.limb[i] = _mm256_setr_epi64x(lane0[i], lane1[i], lane2[i], lane3[i]);
        factor.limbTimes5[i] = times5(factor.limb[i]);
    }
    return factor;
}

// The products h * f per lane, limb by limb, not yet carried: each below 2^59 for limbs of h below
// 2^27 and of f below 2^27.
HUFFCRYPT_AVX2 inline __m256i mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
HUFFCRYPT_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

HUFFCRYPT_AVX2 inline LaneNumbers multiply(const LaneNumbers& h, const LaneFactor& f) {
    const __m256i* r = f.limb;
    const __m256i* s = f.limbTimes5;
    const __m256i* x = h.limb;
    LaneNumbers d;
    d.limb[0] = add(add(add(mul(x[0], r[0]), mul(x[1], s[4])), add(mul(x[2], s[3]), mul(x[3], s[2]))), mul(x[4], s[1]));
    d.limb[1] = add(add(add(mul(x[0], r[1]), mul(x[1], r[0])), add(mul(x[2], s[4]), mul(x[3], s[3]))), mul(x[4], s[2]));
    d.limb[2] = add(add(add(mul(x[0], r[2]), mul(x[1], r[1])), add(mul(x[2], r[0]), mul(x[3], s[4]))), mul(x[4], s[3]));
    d.limb[3] = add(add(add(mul(x[0], r[3]), mul(x[1], r[2])), add(mul(x[2], r[1]), mul(x[3], r[0]))), mul(x[4], s[4]));
    d.limb[4] = add(add(add(mul(x[0], r[4]), mul(x[1], r[3])), add(mul(x[2], r[2]), mul(x[3], r[1]))), mul(x[4], r[0]));
    return d;
}

// Carries the limbs back to 26 bits (limbs 1 and 4 a little more), the carry out of limb 4 coming
// back times 5 into limb 0. Two chains side by side, 0-1-2-3 and 3-4-0-1.
HUFFCRYPT_AVX2 inline LaneNumbers carry(const LaneNumbers& d) {
    const __m256i mask = _mm256_set1_epi64x((1 << 26) - 1);
    __m256i d1 = _mm256_add_epi64(d.limb[1], _mm256_srli_epi64(d.limb[0], 26));
    __m256i h0 = _mm256_and_si256(d.limb[0], mask);
    __m256i d4 = _mm256_add_epi64(d.limb[4], _mm256_srli_epi64(d.limb[3], 26));
    __m256i h3 = _mm256_and_si256(d.limb[3], mask);
    __m256i d2 = _mm256_add_epi64(d.limb[2], _mm256_srli_epi64(d1, 26));
    __m256i h1 = _mm256_and_si256(d1, mask);
    h0 = _mm256_add_epi64(h0, times5(_mm256_srli_epi64(d4, 26)));
    __m256i h4 = _mm256_and_si256(d4, mask);
    h3 = _mm256_add_epi64(h3, _mm256_srli_epi64(d2, 26));
    __m256i h2 = _mm256_and_si256(d2, mask);
    h1 = _mm256_add_epi64(h1, _mm256_srli_epi64(h0, 26));
    h0 = _mm256_and_si256(h0, mask);
    h4 = _mm256_add_epi64(h4, _mm256_srli_epi64(h3, 26));
    h3 = _mm256_and_si256(h3, mask);
    return {{h0, h1, h2, h3, h4}};
}

// Four blocks with the 0x01 byte appended (2^128), in 26-bit limbs: lanes 0 to 3 get blocks 0,
// 2, 1, 3 (the order the 64-bit unpacks give). x86 loads are little-endian, as the RFC's octets are.
HUFFCRYPT_AVX2 inline LaneNumbers loadBlocks(const std::uint8_t* blocks) {
    const __m256i mask = _mm256_set1_epi64x((1 << 26) - 1);
    __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks));
    __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 32));
    __m256i low = _mm256_unpacklo_epi64(first, second);   // bytes 0-7 of blocks 0, 2 | 1, 3
    __m256i high = _mm256_unpackhi_epi64(first, second);  // bytes 8-15
    return {{_mm256_and_si256(low, mask), _mm256_and_si256(_mm256_srli_epi64(low, 26), mask),
             _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(low, 52), _mm256_slli_epi64(high, 12)), mask),
             _mm256_and_si256(_mm256_srli_epi64(high, 14), mask),
             _mm256_or_si256(_mm256_srli_epi64(high, 40), _mm256_set1_epi64x(1 << 24))}};
}

HUFFCRYPT_AVX2 inline LaneNumbers add(const LaneNumbers& a, const LaneNumbers& b) {
    LaneNumbers sum;
    for (int i = 0; i < 5; ++i) sum.limb[i] = _mm256_add_epi64(a.limb[i], b.limb[i]);
    return sum;
}

}  // namespace

HUFFCRYPT_AVX2 void poly1305BlocksAvx2(std::array<std::uint64_t, 3>& h, const Poly1305KeyState& key,
                                       const std::uint8_t* blocks, std::size_t blockCount) {
    // The vector path has a fixed cost (the factors set up, the lanes joined): below 16 blocks the
    // scalar kernel is faster (doc/Poly1305.md).
    std::size_t groupCount = blockCount / 4;
    if (groupCount < 4) {
        poly1305BlocksScalar(h, key, blocks, blockCount);
        return;
    }
    const auto& powers = key.powers;  // r^1 .. r^4
    Limbs26 r8 = poly1305Detail::multiplyModP(powers[3], powers[3]);
    LaneFactor byR4 = laneFactor(powers[3], powers[3], powers[3], powers[3]);
    LaneFactor byR8 = laneFactor(r8, r8, r8, r8);
    Limbs26 start = poly1305Detail::toLimbs26(h);
    LaneNumbers lanes;
    for (int i = 0; i < 5; ++i) lanes.limb[i] = _mm256_setr_epi64x(start[i], 0, 0, 0);
    lanes = add(lanes, loadBlocks(blocks));
    // Two groups a step, lanes r^8 + group r^4 + next group, with one carry: the two products
    // are independent, which halves the chain of dependent steps per block.
    std::size_t group = 1;
    for (; group + 2 <= groupCount; group += 2) {
        const std::uint8_t* next = blocks + 64 * group;
        lanes = carry(add(add(multiply(lanes, byR8), multiply(loadBlocks(next), byR4)), loadBlocks(next + 64)));
    }
    if (group < groupCount) lanes = carry(add(multiply(lanes, byR4), loadBlocks(blocks + 64 * group)));
    // Lanes 0 to 3 hold blocks 4g, 4g+2, 4g+1, 4g+3: they take r^4, r^2, r^3, r^1.
    LaneNumbers last = carry(multiply(lanes, laneFactor(powers[3], powers[1], powers[2], powers[0])));

    alignas(32) std::uint64_t lane[5][4];
    for (int i = 0; i < 5; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(lane[i]), last.limb[i]);
    Limbs26 sum;
    for (int i = 0; i < 5; ++i) sum[i] = static_cast<std::uint32_t>(lane[i][0] + lane[i][1] + lane[i][2] + lane[i][3]);
    h = poly1305Detail::fromLimbs26(sum);
    secureZero(lane, sizeof lane);
    secureZero(start.data(), sizeof start);
    secureZero(sum.data(), sizeof sum);
    secureZero(r8.data(), sizeof r8);

    std::size_t done = 4 * groupCount;
    poly1305BlocksScalar(h, key, blocks + kPoly1305BlockSize * done, blockCount - done);
}

}  // namespace huffcrypt
