// The keystream kernel with AVX2: the eight state words in two vectors, the even words x0 x2 x4
// x6 and the odd words x1 x3 x5 x7, one per 64-bit lane (low half), so that one vector multiply
// squares four words at once (RFC 4503, sections 2.5-2.7). The counters come a batch ahead
// (cipher/CounterBatches.h).

#include <immintrin.h>

#include "cipher/RabbitKernel.h"
#include "cipher/x86/CounterBatchesX86.h"
#include "common/SecureZero.h"

namespace huffcrypt {

namespace {

#define HUFFCRYPT_AVX2 __attribute__((target("avx2")))

struct Avx2Blocks {
    __m256i even, odd;

    HUFFCRYPT_AVX2 void operator()(const CounterRow* rows, std::size_t count, std::uint32_t* words) {
        const __m256i rotate8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4,
                                                 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
        const __m256i rotate16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                                  4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        for (std::size_t b = 0; b < count; ++b, words += 4) {
            // Limb i holds counter 2i in its low half and counter 2i+1 in its high half.
            __m256i limbs = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[b]));
            __m256i evenSum = _mm256_add_epi32(even, limbs);
            __m256i oddSum = _mm256_add_epi32(odd, _mm256_srli_epi64(limbs, 32));
            __m256i evenSquare = _mm256_mul_epu32(evenSum, evenSum);
            __m256i oddSquare = _mm256_mul_epu32(oddSum, oddSum);
            __m256i gEven = _mm256_xor_si256(evenSquare, _mm256_srli_epi64(evenSquare, 32));
            __m256i gOdd = _mm256_xor_si256(oddSquare, _mm256_srli_epi64(oddSquare, 32));
            // g_(j-1) and g_(j-2) for the even j, and g_(j-2) for the odd j: the lane before.
            __m256i gOddBefore = _mm256_permute4x64_epi64(gOdd, _MM_SHUFFLE(2, 1, 0, 3));
            __m256i gEvenBefore = _mm256_permute4x64_epi64(gEven, _MM_SHUFFLE(2, 1, 0, 3));
            even = _mm256_add_epi32(_mm256_add_epi32(gEven, _mm256_shuffle_epi8(gOddBefore, rotate16)),
                                    _mm256_shuffle_epi8(gEvenBefore, rotate16));
            odd = _mm256_add_epi32(_mm256_add_epi32(gOdd, _mm256_shuffle_epi8(gEven, rotate8)), gOddBefore);

            // Keystream word m: x_2m ^ (x_(2m+5) >> 16) ^ (x_(2m+3) << 16); x_(2m+5) and
            // x_(2m+3) are odd lanes m+2 and m+1.
            __m256i oddPlus2 = _mm256_permute4x64_epi64(odd, _MM_SHUFFLE(1, 0, 3, 2));
            __m256i oddPlus1 = _mm256_permute4x64_epi64(odd, _MM_SHUFFLE(0, 3, 2, 1));
            __m256i stream = _mm256_xor_si256(_mm256_xor_si256(even, _mm256_srli_epi32(oddPlus2, 16)),
                                              _mm256_slli_epi32(oddPlus1, 16));
            __m128i block4 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(stream, lowHalves));
            auto* target = reinterpret_cast<__m128i*>(words);
            _mm_storeu_si128(target, _mm_xor_si128(_mm_loadu_si128(target), block4));
        }
    }
};

}  // namespace

HUFFCRYPT_AVX2 void xorBlocksAvx2(KernelState& state, std::uint32_t* words, std::size_t blockCount) {
    if (blockCount == 0) return;
    const auto& x = state.x;
    Avx2Blocks blocks{_mm256_setr_epi64x(x[0], x[2], x[4], x[6]), _mm256_setr_epi64x(x[1], x[3], x[5], x[7])};
    forEachCounterBatch<x86::CounterSteps>(state, words, blockCount, blocks);

    alignas(32) std::uint64_t evenLanes[4], oddLanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(evenLanes), blocks.even);
    _mm256_store_si256(reinterpret_cast<__m256i*>(oddLanes), blocks.odd);
    for (int i = 0; i < 4; ++i) {
        state.x[2 * i] = static_cast<std::uint32_t>(evenLanes[i]);
        state.x[2 * i + 1] = static_cast<std::uint32_t>(oddLanes[i]);
    }
    secureZero(evenLanes, sizeof evenLanes);
    secureZero(oddLanes, sizeof oddLanes);
}

}  // namespace huffcrypt
