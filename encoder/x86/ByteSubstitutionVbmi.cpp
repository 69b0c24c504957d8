// Each of 64 bytes is looked up in the two halves of the 256-byte table (a two-register byte
// permute each) and the half picked by its top bit.

#include <immintrin.h>

#include "encoder/ByteSubstitution.h"

namespace huffcrypt {

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void substituteBytesVbmi(
    const std::array<std::uint8_t, 256>& codes, std::span<const std::uint8_t> bytes, std::uint8_t* out) {
    const __m512i low0 = _mm512_loadu_si512(codes.data()), low1 = _mm512_loadu_si512(codes.data() + 64);
    const __m512i high0 = _mm512_loadu_si512(codes.data() + 128), high1 = _mm512_loadu_si512(codes.data() + 192);
    const std::uint8_t* in = bytes.data();
    std::size_t count = bytes.size(), i = 0;
    for (; i + 64 <= count; i += 64) {
        __m512i index = _mm512_loadu_si512(in + i);
        __m512i low = _mm512_permutex2var_epi8(low0, index, low1);
        __m512i high = _mm512_permutex2var_epi8(high0, index, high1);
        _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high));
    }
    substituteBytes(codes, bytes.subspan(i), out + i);
}

}  // namespace huffcrypt
