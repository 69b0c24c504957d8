#include "encoder/PairLoops.h"

#include <algorithm>
#include <array>
#include <utility>

namespace huffcrypt::pairs {

std::vector<std::uint32_t> buildPairTable(const PackedCodeTable& codes) {
    std::vector<std::uint32_t> table(65536);
    for (std::size_t index = 0; index < table.size(); ++index) {
        auto first = static_cast<std::uint8_t>(index & 0xFF), second = static_cast<std::uint8_t>(index >> 8);
        std::uint32_t length = codes.length(first) + codes.length(second);
        if (!codes.hasCode(first) || !codes.hasCode(second) || length > kMaxPairBits) {
            table[index] = kOverlongLength;
            continue;
        }
        std::uint32_t joined = codes.bits(first) << codes.length(second) | codes.bits(second);
        table[index] = joined << kLengthBits | length;
    }
    return table;
}

std::uint8_t* encodeByteByByte(const PackedCodeTable& codes, const std::uint8_t* in, std::size_t count,
                               std::uint8_t* out, WriterState& state) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t byte = in[i];
        if (!codes.hasCode(byte)) state.sawByteWithoutCode = true;
        std::uint32_t remaining = codes.length(byte);
        if (remaining <= 32) {
            state.accumulator = state.accumulator << remaining | codes.bits(byte);
            state.bits += remaining;
            out = store(out, state);
            continue;
        }
        for (std::uint32_t index = 0; remaining > 0; ++index) {
            std::uint32_t length = std::min<std::uint32_t>(remaining, 32);
            state.accumulator = state.accumulator << length | codes.piece(byte, index);
            state.bits += length;
            out = store(out, state);
            remaining -= length;
        }
    }
    return out;
}

std::uint8_t* encodePairByPair(const std::uint32_t* pairTable, const PackedCodeTable& codes, const std::uint8_t* in,
                               std::uint32_t group, std::uint8_t* out, WriterState& state) {
    for (std::uint32_t g = 0; g < group; ++g) {
        std::uint32_t entry = pairTable[pairIndex(in + 2 * g)];
        std::uint32_t length = entry & kLengthMask;
        if (length > kMaxPairBits) {
            out = encodeByteByByte(codes, in + 2 * g, 2, out, state);
            continue;
        }
        state.accumulator = state.accumulator << length | entry >> kLengthBits;
        state.bits += length;
        out = store(out, state);
    }
    return out;
}

namespace {

template <std::uint32_t Group>
std::size_t pairsPlain(const std::uint32_t* pairTable, const PackedCodeTable& codes, std::span<const std::uint8_t> bytes,
                       std::uint8_t* out, WriterState& state) {
    return pairsBody<Group>(pairTable, codes, bytes, out, state);
}

template <std::uint32_t Group>
struct PlainLoop {
    static constexpr PairsLoop function = pairsPlain<Group>;
};

}  // namespace

PairsLoop pairsLoop(std::uint32_t group, bool bmi2) {
    static constexpr auto plain = loopTable<PlainLoop>(kGroupSizes);
#ifdef HUFFCRYPT_X86_KERNELS
    if (bmi2) return bmi2Loops()[group - 1];
#else
    (void)bmi2;
#endif
    return plain[group - 1];
}

}  // namespace huffcrypt::pairs
