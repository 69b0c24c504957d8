/*
 * Builds the table of joined pair codes and supplies the slow paths and the sets of main loops
 * that use it. A main loop hands a group too long for one store to the pair path, which hands
 * pairs the table lacks to the byte path; the bytes left after the last full group go straight to
 * the byte path. All of them pass on one WriterState and leave fewer than 8 bits pending, which
 * the next step relies on.
 */
#include "encoder/PairLoops.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/CpuFeatures.h"

namespace huffcrypt::pairs {

std::unique_ptr<std::uint32_t[]> buildPairTable(const PackedCodeTable& codes) {
    // Every byte 0x3A makes an entry of length kOverlongLength (its code bits are never read), so
    // one memset marks every pair as not held; then only the pairs of byte values with codes are
    // filled in, a few for an input with a few values.
    static_assert((0x3A3A3A3AU & kLengthMask) == kOverlongLength);
    // The new array is uninitialized; the memset below gives every entry its first value.
    std::unique_ptr<std::uint32_t[]> table(new std::uint32_t[kPairTableEntries]);
    std::memset(table.get(), 0x3A, kPairTableEntries * sizeof table[0]);
    // The byte values with codes, their lengths and their codes moved up by the length field.
    std::uint32_t value[256], length[256], shifted[256];
    std::size_t codedCount = 0;
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        auto b = static_cast<std::uint8_t>(byte);
        // A code over 23 bits fits in no pair, and moving it up by 9 bits would push its top bits
        // out of the 32-bit entry.
        if (!codes.hasCode(b) || codes.length(b) > kMaxPairBits) continue;
        value[codedCount] = byte;
        length[codedCount] = codes.length(b);
        shifted[codedCount] = codes.bits(b) << kLengthBits;
        ++codedCount;
    }
    for (std::size_t i = 0; i < codedCount; ++i) {
        // The first byte is the low half of the index and the second steps by 256, matching
        // pairIndex.
        std::uint32_t* row = table.get() + value[i];
        for (std::size_t j = 0; j < codedCount; ++j) {
            std::uint32_t pairLength = length[i] + length[j];
            if (pairLength > kMaxPairBits) continue;
            // For codes 101 and 01, 5 << 2 | 1 gives 21, and the entry is 21 << 9 | 5 = 10757.
            row[value[j] << 8] = (shifted[i] << length[j] | shifted[j]) | pairLength;
        }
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
        // A 40-bit code goes as pieces of 32 and 8 bits. Storing after each keeps at most 7 + 32 =
        // 39 bits in the accumulator.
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
        // The group as a whole was too long, yet its pairs may each be in the table: eight pairs
        // of 8 bits make 64, over the 57 allowed. Only an entry marked overlong needs the byte
        // path.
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

// Gives the inlined loop body a function whose address can go in a PairLoopSet.
template <std::uint32_t Group>
std::size_t pairsPlain(const std::uint32_t* pairTable, const PackedCodeTable& codes, std::span<const std::uint8_t> bytes,
                       std::uint8_t* out, WriterState& state) {
    return pairsBody<Group>(pairTable, codes, bytes, out, state);
}

template <std::uint32_t Group>
struct PlainLoop {
    static constexpr PairsLoop function = pairsPlain<Group>;
};

constexpr PairLoopSet kPlainLoops = loopTable<PlainLoop>(kGroupSizes);

}  // namespace

const KernelTable<const PairLoopSet*>& loopSets() {
    static const KernelChoice<const PairLoopSet*> kSets[] = {
        {"plain", &kPlainLoops, everyCpu},
#ifdef HUFFCRYPT_X86_KERNELS
        {"bmi2", &bmi2Loops(), cpu::hasBmi2AndMovbe},
#endif
    };
    static const KernelTable<const PairLoopSet*> table(kSets);
    return table;
}

}  // namespace huffcrypt::pairs
