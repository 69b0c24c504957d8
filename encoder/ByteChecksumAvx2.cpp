// The checksum's stripes, four lanes to a register. Compiled for AVX2 and only called where the
// CPU has it.

#include <immintrin.h>

#include "encoder/ChecksumStripes.h"

namespace huffcrypt::checksum {

namespace {

__attribute__((target("avx2"))) inline __m256i load(const void* from) {
    return _mm256_loadu_si256(static_cast<const __m256i_u*>(from));
}

__attribute__((target("avx2"))) inline __m256i accumulate(__m256i lanes, __m256i words, __m256i keys) {
    __m256i keyed = _mm256_xor_si256(words, keys);
    __m256i product = _mm256_mul_epu32(keyed, _mm256_srli_epi64(keyed, 32));
    // Each word is added to its neighbour lane: swap the 64-bit halves of each 128-bit half.
    __m256i swapped = _mm256_shuffle_epi32(words, _MM_SHUFFLE(1, 0, 3, 2));
    return _mm256_add_epi64(lanes, _mm256_add_epi64(product, swapped));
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
    for (std::size_t taken = 0; taken < stripeCount; ++taken, bytes += 64) {
        low = accumulate(low, load(bytes), load(kStripeKeys.data() + stripe));
        high = accumulate(high, load(bytes + 32), load(kStripeKeys.data() + stripe + 4));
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
