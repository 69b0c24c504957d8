// The checksum's stripes, four lanes to a register. Compiled for AVX2 and only called where the
// CPU has it.

#include <immintrin.h>

#include "common/ChecksumStripes.h"

namespace huffcrypt::checksum {

namespace {

__attribute__((target("avx2"))) inline __m256i load(const void* from) {
    return _mm256_loadu_si256(static_cast<const __m256i_u*>(from));
}

// Each word goes to its neighbour lane: the 64-bit halves of each 128-bit half swapped.
__attribute__((target("avx2"))) inline __m256i swapHalves(__m256i words) {
    return _mm256_shuffle_epi32(words, _MM_SHUFFLE(1, 0, 3, 2));
}

__attribute__((target("avx2"))) inline __m256i accumulate(__m256i lanes, __m256i words, __m256i keys) {
    __m256i keyed = _mm256_xor_si256(words, keys);
    __m256i product = _mm256_mul_epu32(keyed, _mm256_srli_epi64(keyed, 32));
    return _mm256_add_epi64(lanes, _mm256_add_epi64(product, swapHalves(words)));
}

__attribute__((target("avx2"))) inline __m256i scramble(__m256i lanes, __m256i keys) {
    lanes = _mm256_xor_si256(_mm256_xor_si256(lanes, _mm256_srli_epi64(lanes, 47)), keys);
    // A 64-bit lane times a 32-bit prime: its low half times the prime, plus its high half times
    // the prime moved up.
    const __m256i prime = _mm256_set1_epi64x(static_cast<long long>(kScramblePrime));
    __m256i low = _mm256_mul_epu32(lanes, prime);
    __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(lanes, 32), prime);
    return _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t takeStripesAvx2(std::array<std::uint64_t, 8>& lanes, std::size_t stripe,
                                                            const std::uint8_t* bytes, std::size_t stripeCount) {
    __m256i low = load(lanes.data());
    __m256i high = load(lanes.data() + 4);
    for (std::size_t taken = 0; taken < stripeCount;) {
        if (stripe == 0 && stripeCount - taken >= kStripesPerBlock) {
            // A whole block: the words are summed apart and added to their neighbour lanes once
            // at its end, which gives the same sums with fewer instructions (doc/performance.md).
            __m256i wordsLow = _mm256_setzero_si256(), wordsHigh = _mm256_setzero_si256();
#pragma GCC unroll 2
            for (std::size_t position = 0; position < kStripesPerBlock; ++position, bytes += 64) {
                __m256i first = load(bytes), second = load(bytes + 32);
                __m256i keyedFirst = _mm256_xor_si256(first, load(kStripeKeys.data() + position));
                __m256i keyedSecond = _mm256_xor_si256(second, load(kStripeKeys.data() + position + 4));
                low = _mm256_add_epi64(low, _mm256_mul_epu32(keyedFirst, _mm256_srli_epi64(keyedFirst, 32)));
                high = _mm256_add_epi64(high, _mm256_mul_epu32(keyedSecond, _mm256_srli_epi64(keyedSecond, 32)));
                wordsLow = _mm256_add_epi64(wordsLow, first);
                wordsHigh = _mm256_add_epi64(wordsHigh, second);
            }
            low = _mm256_add_epi64(low, swapHalves(wordsLow));
            high = _mm256_add_epi64(high, swapHalves(wordsHigh));
            low = scramble(low, load(kScrambleKeys.data()));
            high = scramble(high, load(kScrambleKeys.data() + 4));
            taken += kStripesPerBlock;
            continue;
        }
        low = accumulate(low, load(bytes), load(kStripeKeys.data() + stripe));
        high = accumulate(high, load(bytes + 32), load(kStripeKeys.data() + stripe + 4));
        ++taken;
        bytes += 64;
        if (++stripe == kStripesPerBlock) {
            low = scramble(low, load(kScrambleKeys.data()));
            high = scramble(high, load(kScrambleKeys.data() + 4));
            stripe = 0;
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(lanes.data()), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(lanes.data() + 4), high);
    return stripe;
}

}  // namespace huffcrypt::checksum
