// The keystream kernel with AVX-512 VBMI: the eight state words in one vector, word j in the low
// half of 64-bit lane j, so that one multiply squares all eight (RFC 4503, sections 2.5-2.7). The
// next state words need g_(j-1) and g_(j-2) rotated by 16, 8 or 0 bits: one byte permutation
// takes them from the low halves of the squares and one from the high halves, into lane j's low
// half (from j-1) and high half (from j-2), and g_j + both halves is the new word. Each
// rotation is a byte permutation too, and the XOR of the halves commutes with them, so the chain
// from one state to the next is add, multiply, permute, XOR, shift and add. The keystream of two
// blocks is picked from both states by two-source byte permutations. The counters come a batch
// ahead (cipher/CounterBatches.h).

// GCC 12 warns of its own AVX-512 intrinsics' undefined-value placeholders once they are inlined
// (-Wmaybe-uninitialized on `__Y`); the warning must be off where the headers' lines are read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "cipher/RabbitKernel.h"
#include "cipher/x86/CounterBatchesX86.h"

namespace huffcrypt {

namespace {

#define HUFFCRYPT_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

struct Permutations {
    // Lane j: rotl(low(square_(j-1)), r1) in its low half, rotl(low(square_(j-2)), r2) in its
    // high half, where r1 and r2 are 16 and 16 for an even j, 8 and 0 for an odd j.
    alignas(64) unsigned char fromLowHalves[64];
    alignas(64) unsigned char fromHighHalves[64];  // the same from the high halves
    alignas(64) unsigned char evenWords[64];       // two blocks' x_2m, from the first state and the second
    alignas(64) unsigned char oddWords[64];        // their (x_(2m+5) >> 16) | (x_(2m+3) << 16)
};

constexpr Permutations makePermutations() {
    Permutations p{};
    // Byte k of a word rotated left by r bits is byte k - r/8 of the word.
    auto rotated = [](int k, int r) { return (k - r / 8) & 3; };
    for (int j = 0; j < 8; ++j) {
        int r1 = j % 2 == 0 ? 16 : 8, r2 = j % 2 == 0 ? 16 : 0;
        for (int k = 0; k < 4; ++k) {
            p.fromLowHalves[8 * j + k] = static_cast<unsigned char>(8 * ((j + 7) % 8) + rotated(k, r1));
            p.fromLowHalves[8 * j + 4 + k] = static_cast<unsigned char>(8 * ((j + 6) % 8) + rotated(k, r2));
            p.fromHighHalves[8 * j + k] = static_cast<unsigned char>(p.fromLowHalves[8 * j + k] + 4);
            p.fromHighHalves[8 * j + 4 + k] = static_cast<unsigned char>(p.fromLowHalves[8 * j + 4 + k] + 4);
        }
    }
    // Indexes 0-63 are the first state's bytes, 64-127 the second's; keystream word m of the
    // first block goes to bytes 4m..4m+3, of the second to 16+4m..16+4m+3.
    for (int block = 0; block < 2; ++block) {
        for (int m = 0; m < 4; ++m) {
            int to = 16 * block + 4 * m, from = 64 * block;
            for (int k = 0; k < 4; ++k) p.evenWords[to + k] = static_cast<unsigned char>(from + 8 * (2 * m) + k);
            p.oddWords[to + 0] = static_cast<unsigned char>(from + 8 * ((2 * m + 5) % 8) + 2);
            p.oddWords[to + 1] = static_cast<unsigned char>(from + 8 * ((2 * m + 5) % 8) + 3);
            p.oddWords[to + 2] = static_cast<unsigned char>(from + 8 * ((2 * m + 3) % 8) + 0);
            p.oddWords[to + 3] = static_cast<unsigned char>(from + 8 * ((2 * m + 3) % 8) + 1);
        }
    }
    return p;
}

constexpr Permutations kPermutations = makePermutations();

HUFFCRYPT_AVX512 inline __m512i load(const unsigned char* table) { return _mm512_load_si512(table); }

struct Avx512Blocks {
    __m512i x;  // word j in the low half of lane j; the high halves are not used

    HUFFCRYPT_AVX512 __m512i next(__m512i state, const CounterRow& row) const {
        __m512i counters = _mm512_cvtepu32_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(row)));
        __m512i sum = _mm512_add_epi32(state, counters);
        __m512i square = _mm512_mul_epu32(sum, sum);
        __m512i g = _mm512_xor_si512(square, _mm512_srli_epi64(square, 32));
        __m512i before = _mm512_xor_si512(_mm512_permutexvar_epi8(load(kPermutations.fromLowHalves), square),
                                          _mm512_permutexvar_epi8(load(kPermutations.fromHighHalves), square));
        return _mm512_add_epi32(_mm512_add_epi32(g, before), _mm512_srli_epi64(before, 32));
    }

    HUFFCRYPT_AVX512 void operator()(const CounterRow* rows, std::size_t count, std::uint32_t* words) {
        const __m512i evenWords = load(kPermutations.evenWords), oddWords = load(kPermutations.oddWords);
        std::size_t b = 0;
        for (; b + 2 <= count; b += 2, words += 8) {
            __m512i first = next(x, rows[b]);
            x = next(first, rows[b + 1]);
            __m512i stream = _mm512_xor_si512(_mm512_permutex2var_epi8(first, evenWords, x),
                                              _mm512_permutex2var_epi8(first, oddWords, x));
            auto* target = reinterpret_cast<__m256i*>(words);
            _mm256_storeu_si256(target, _mm256_xor_si256(_mm256_loadu_si256(target), _mm512_castsi512_si256(stream)));
        }
        if (b < count) {
            x = next(x, rows[b]);
            __m512i stream = _mm512_xor_si512(_mm512_permutexvar_epi8(evenWords, x), _mm512_permutexvar_epi8(oddWords, x));
            auto* target = reinterpret_cast<__m128i*>(words);
            _mm_storeu_si128(target, _mm_xor_si128(_mm_loadu_si128(target), _mm512_castsi512_si128(stream)));
        }
    }
};

}  // namespace

HUFFCRYPT_AVX512 void xorBlocksAvx512Vbmi(KernelState& state, std::uint32_t* words, std::size_t blockCount) {
    if (blockCount == 0) return;
    Avx512Blocks blocks{_mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(state.x.data())))};
    forEachCounterBatch<x86::CounterSteps>(state, words, blockCount, blocks);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state.x.data()), _mm512_cvtepi64_epi32(blocks.x));
}

}  // namespace huffcrypt
