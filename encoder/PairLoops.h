#pragma once

// The code writer's main loops: codes looked up two input bytes at a time in a table of 65,536
// joined pair codes, `group` pairs joined per 8-byte store. Internal to the code writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <memory>

#include "common/ByteOrder.h"
#include "common/KernelChoice.h"
#include "huffman/PackedCodeTable.h"

namespace huffcrypt::pairs {

#define HUFFCRYPT_ALWAYS_INLINE __attribute__((always_inline)) inline

// After a store at most 7 bits are pending, so a group may add up to 57.
inline constexpr std::uint32_t kGroupBits = 57;

// The most pairs joined per store.
inline constexpr std::uint32_t kMaxGroup = 8;

// A pair table entry is the joined code of two bytes << 9 | its length. A group's entries are
// added up as they are, and the low 9 bits of the sum are the group's length: a length is at
// most 58 and a group at most 8 pairs, so the lengths never carry into the codes' bits.
inline constexpr std::uint32_t kLengthBits = 9;
inline constexpr std::uint32_t kLengthMask = (std::uint32_t{1} << kLengthBits) - 1;

// The table holds a pair's code when it is at most 23 bits (a code of L bits stands for a byte
// that occurs about once in 2^L, so longer pairs are rare in any input). Any other pair (longer,
// or with a byte without a code) gets the length kOverlongLength: a group holding it is too long
// for a store, and it goes byte by byte.
inline constexpr std::uint32_t kMaxPairBits = 32 - kLengthBits;
inline constexpr std::uint32_t kOverlongLength = kGroupBits + 1;
static_assert(kMaxGroup * kOverlongLength <= kLengthMask);

// The pair table for codes: entry first byte | second byte << 8, kOverlongLength for a pair the
// table does not hold.
inline constexpr std::size_t kPairTableEntries = 65536;
std::unique_ptr<std::uint32_t[]> buildPairTable(const PackedCodeTable& codes);

struct WriterState {
    std::uint64_t accumulator;  // the pending bits are its low `bits` bits
    std::uint32_t bits;
    bool sawByteWithoutCode;
    std::uint64_t overlongGroups;  // groups that were too long for one store
};

// Encodes bytes into out from state's pending bits on, leaving fewer than 8 bits pending.
// @pre out has room for ceil((state.bits + 8 * bytes.size() * longest code) / 8) + 8 bytes.
// @return the number of whole bytes written.
using PairsLoop = std::size_t (*)(const std::uint32_t* pairTable, const PackedCodeTable& codes,
                                  std::span<const std::uint8_t> bytes, std::uint8_t* out, WriterState& state);

// The loops for every group size: set[group - 1] joins `group` pairs per store.
using PairLoopSet = std::array<PairsLoop, kMaxGroup>;

// The sets: plain, and built for BMI2 and MOVBE.
const KernelTable<const PairLoopSet*>& loopSets();

// Any code, byte by byte, in pieces of at most 32 bits: the path for what the table cannot take.
std::uint8_t* encodeByteByByte(const PackedCodeTable& codes, const std::uint8_t* in, std::size_t count,
                               std::uint8_t* out, WriterState& state);

// A group too long for one store, pair by pair.
std::uint8_t* encodePairByPair(const std::uint32_t* pairTable, const PackedCodeTable& codes, const std::uint8_t* in,
                               std::uint32_t group, std::uint8_t* out, WriterState& state);

// Two input bytes as a table index, the first byte in the low half.
HUFFCRYPT_ALWAYS_INLINE std::uint32_t pairIndex(const std::uint8_t* in) { return loadLittleEndian16(in); }

// Writes the pending bits from the top, completing bits / 8 bytes; the rest stays pending.
// With no bit pending the shift is 0 and the bytes written are overwritten by the next store.
HUFFCRYPT_ALWAYS_INLINE std::uint8_t* store(std::uint8_t* out, WriterState& state) {
    storeBigEndian64(out, state.accumulator << ((64 - state.bits) & 63));
    out += state.bits >> 3;
    state.bits &= 7;
    return out;
}

// The loop of a PairsLoop, instantiated once per group size and instruction set. Group pairs of
// codes are joined in a local word first, so that the accumulator takes one shift and one OR per
// store and the next group's lookups need not wait for it. In a group that fits, a pair's length
// is its entry's low 6 bits, a mask that x86 shifts apply by themselves.
template <std::uint32_t Group>
HUFFCRYPT_ALWAYS_INLINE std::size_t pairsBody(const std::uint32_t* pairTable, const PackedCodeTable& codes,
                                              std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                              WriterState& state) {
    const std::uint8_t* in = bytes.data();
    const std::uint8_t* end = in + bytes.size();
    std::uint8_t* start = out;
    // The state stays in registers: only the rare slow path sees it in memory.
    WriterState local = state;
    std::uint64_t accumulator = local.accumulator;
    std::uint32_t bits = local.bits;
    const std::uint8_t* stop = in + bytes.size() / (2 * Group) * (2 * Group);
    for (; in != stop; in += 2 * Group) {
        std::uint32_t entries[Group];
        std::uint32_t sum = 0;
        for (std::uint32_t g = 0; g < Group; ++g) {
            entries[g] = pairTable[pairIndex(in + 2 * g)];
            sum += entries[g];
        }
        std::uint32_t length = sum & kLengthMask;
        if (length > kGroupBits) [[unlikely]] {
            ++local.overlongGroups;
            local.accumulator = accumulator;
            local.bits = bits;
            out = encodePairByPair(pairTable, codes, in, Group, out, local);
            accumulator = local.accumulator;
            bits = local.bits;
            continue;
        }
        std::uint64_t joined = entries[0] >> kLengthBits;
        for (std::uint32_t g = 1; g < Group; ++g) joined = joined << (entries[g] & 63) | entries[g] >> kLengthBits;
        accumulator = accumulator << length | joined;
        bits += length;
        storeBigEndian64(out, accumulator << ((64 - bits) & 63));
        out += bits >> 3;
        bits &= 7;
    }
    local.accumulator = accumulator;
    local.bits = bits;
    out = encodeByteByByte(codes, in, static_cast<std::size_t>(end - in), out, local);
    state = local;
    return static_cast<std::size_t>(out - start);
}

// The loops for every group size, from Loop<Group>::function.
template <template <std::uint32_t> class Loop, std::uint32_t... Groups>
constexpr std::array<PairsLoop, sizeof...(Groups)> loopTable(std::integer_sequence<std::uint32_t, Groups...>) {
    return {Loop<Groups + 1>::function...};
}

inline constexpr auto kGroupSizes = std::make_integer_sequence<std::uint32_t, kMaxGroup>();

// The BMI2 loops, in x86/PairLoopsBmi2.cpp. @pre the CPU has BMI2 and MOVBE.
const PairLoopSet& bmi2Loops();

}  // namespace huffcrypt::pairs
