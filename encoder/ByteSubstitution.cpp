#include "encoder/ByteSubstitution.h"

#include <cstring>

namespace huffcrypt {

void substituteBytes(const std::array<std::uint8_t, 256>& codes, std::span<const std::uint8_t> bytes, std::uint8_t* out) {
    const std::uint8_t* in = bytes.data();
    std::size_t count = bytes.size(), i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint8_t group[8];
        for (int j = 0; j < 8; ++j) group[j] = codes[in[i + j]];
        std::memcpy(out + i, group, 8);
    }
    for (; i < count; ++i) out[i] = codes[in[i]];
}

void substituteBytesWith(bool useVbmi, const std::array<std::uint8_t, 256>& codes, std::span<const std::uint8_t> bytes,
                         std::uint8_t* out) {
#ifdef HUFFCRYPT_X86_KERNELS
    if (useVbmi) {
        substituteBytesVbmi(codes, bytes, out);
        return;
    }
#else
    (void)useVbmi;
#endif
    substituteBytes(codes, bytes, out);
}

}  // namespace huffcrypt
