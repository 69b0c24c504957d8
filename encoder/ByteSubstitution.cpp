/*
 * Maps each byte through a 256-entry table and lists the loops that can do it, each beside the CPU
 * test that must hold before it may run.
 */
#include "encoder/ByteSubstitution.h"

#include <cstring>

#include "common/CpuFeatures.h"

namespace huffcrypt {

void substituteBytes(const std::array<std::uint8_t, 256>& codes, std::span<const std::uint8_t> bytes, std::uint8_t* out) {
    const std::uint8_t* in = bytes.data();
    std::size_t count = bytes.size(), i = 0;
    // Of 19 bytes this loop takes 16 and the one below the last 3.
    for (; i + 8 <= count; i += 8) {
        std::uint8_t group[8];
        for (int j = 0; j < 8; ++j) group[j] = codes[in[i + j]];
        std::memcpy(out + i, group, 8);
    }
    for (; i < count; ++i) out[i] = codes[in[i]];
}

const KernelTable<SubstituteBytes>& byteSubstitutions() {
    static constexpr KernelChoice<SubstituteBytes> kLoops[] = {
        {"plain", substituteBytes, everyCpu},
#ifdef HUFFCRYPT_X86_KERNELS
        {"vbmi", substituteBytesVbmi, cpu::hasAvx512Vbmi},
#endif
    };
    static const KernelTable<SubstituteBytes> table(kLoops);
    return table;
}

}  // namespace huffcrypt
