#include "encoder/CodeWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace huffcrypt {

namespace {

#define HUFFCRYPT_ALWAYS_INLINE __attribute__((always_inline)) inline

// After a store at most 7 bits are pending, so a group may add up to 57.
constexpr std::uint32_t kGroupBits = 57;

// The pair table holds the joined codes of two bytes when they come to at most a limit of bits:
// code << 6 | length in a 32-bit entry, so the limit is at most 25. Any other pair (longer, or
// with a byte without a code) is marked to escape to the byte-by-byte path. A code of L bits
// stands for a byte that occurs about once in 2^L, so long pairs are rare in any input: in text,
// 6 pairs in 100,000 are over 25 bits.
constexpr std::uint32_t kMaxPairBits = 25;

// A lower limit lets more pairs share a store (57 / limit of them), at the price of more
// escapes; it is taken while no more than this share of the groups would escape.
constexpr double kMaxEscapingGroups = 0.02;
constexpr std::uint32_t kEscape = std::uint32_t{1} << 31;

HUFFCRYPT_ALWAYS_INLINE void storeBigEndian64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

// Two input bytes as a table index, the first byte in the low half.
HUFFCRYPT_ALWAYS_INLINE std::uint32_t pairIndex(const std::uint8_t* in) {
    std::uint16_t index;
    std::memcpy(&index, in, 2);
    if constexpr (std::endian::native != std::endian::little) index = static_cast<std::uint16_t>(index >> 8 | index << 8);
    return index;
}

struct WriterState {
    std::uint64_t accumulator;  // the pending bits are its low `bits` bits
    std::uint32_t bits;
    bool sawByteWithoutCode;
};

// Writes the pending bits from the top, completing bits / 8 bytes; the rest stays pending.
// With no bit pending the shift is 0 and the bytes written are overwritten by the next store.
HUFFCRYPT_ALWAYS_INLINE std::uint8_t* store(std::uint8_t* out, WriterState& state) {
    storeBigEndian64(out, state.accumulator << ((64 - state.bits) & 63));
    out += state.bits >> 3;
    state.bits &= 7;
    return out;
}

// Any code, byte by byte, in pieces of at most 32 bits: the path for what the table cannot take.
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

// Group pairs of codes are joined in a local word first, so that the accumulator takes one
// shift and one OR per store and the next group's lookups need not wait for it. The joining
// shifts every code by the lengths of the codes after it, which need not wait for each other.
template <int Group>
HUFFCRYPT_ALWAYS_INLINE std::size_t pairsBody(const std::uint32_t* pairs, const PackedCodeTable& codes,
                                              std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                              WriterState& state) {
    const std::uint8_t* in = bytes.data();
    std::size_t count = bytes.size();
    std::uint8_t* start = out;
    WriterState local = state;
    std::size_t position = 0;
    for (; position + 2 * Group <= count; position += 2 * Group) {
        std::uint32_t entries[Group];
        std::uint32_t marks = 0;
        for (int g = 0; g < Group; ++g) {
            entries[g] = pairs[pairIndex(in + position + 2 * g)];
            marks |= entries[g];
        }
        if ((marks & kEscape) != 0) [[unlikely]] {
            out = encodeByteByByte(codes, in + position, 2 * Group, out, local);
            continue;
        }
        std::uint64_t joined = entries[Group - 1] >> 6;
        std::uint32_t length = entries[Group - 1] & 63;
        for (int g = Group - 2; g >= 0; --g) {
            joined |= std::uint64_t{entries[g] >> 6} << length;
            length += entries[g] & 63;
        }
        local.accumulator = local.accumulator << length | joined;
        local.bits += length;
        out = store(out, local);
    }
    out = encodeByteByByte(codes, in + position, count - position, out, local);
    state = local;
    return static_cast<std::size_t>(out - start);
}

using PairsLoop = std::size_t (*)(const std::uint32_t*, const PackedCodeTable&, std::span<const std::uint8_t>,
                                  std::uint8_t*, WriterState&);

// The same loop twice: plain, and with BMI2's flag-free shifts, which the variable shifts of the
// accumulator otherwise cost three times over.
template <int Group>
std::size_t pairsPlain(const std::uint32_t* pairs, const PackedCodeTable& codes, std::span<const std::uint8_t> bytes,
                       std::uint8_t* out, WriterState& state) {
    return pairsBody<Group>(pairs, codes, bytes, out, state);
}

#ifdef HUFFCRYPT_X86_KERNELS
template <int Group>
__attribute__((target("bmi2"))) std::size_t pairsBmi2(const std::uint32_t* pairs, const PackedCodeTable& codes,
                                                      std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                                      WriterState& state) {
    return pairsBody<Group>(pairs, codes, bytes, out, state);
}
#endif

// The loop that joins `group` pairs per store.
PairsLoop chooseLoop(std::uint32_t group, bool bmi2) {
#ifdef HUFFCRYPT_X86_KERNELS
    if (bmi2) {
        switch (group) {
            case 4: return pairsBmi2<4>;
            case 3: return pairsBmi2<3>;
            default: return pairsBmi2<2>;
        }
    }
#else
    (void)bmi2;
#endif
    switch (group) {
        case 4: return pairsPlain<4>;
        case 3: return pairsPlain<3>;
        default: return pairsPlain<2>;
    }
}

}  // namespace

bool CodeWriter::cpuHasBmi2() {
#ifdef HUFFCRYPT_X86_KERNELS
    return __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

namespace {

// The pair limit and group size for these codes: the most pairs per store that, with the byte
// counts given, make few groups escape; without counts, the most that never escape for lack of
// room (up to the table's limit).
std::pair<std::uint32_t, std::uint32_t> choosePairLimit(const PackedCodeTable& codes,
                                                        std::span<const std::uint64_t> counts) {
    std::uint32_t longestPair = 2 * codes.maxLength();
    for (std::uint32_t group = 4; group >= 2; --group) {
        std::uint32_t limit = std::min(kGroupBits / group, kMaxPairBits);
        if (longestPair <= limit) return {limit, group};
        if (counts.size() != 256) continue;
        // The share of pairs over the limit, from the share of bytes at each code length.
        std::array<double, 256> share{};
        double total = 0;
        for (std::uint64_t count : counts) total += static_cast<double>(count);
        if (total == 0) continue;
        for (std::size_t byte = 0; byte < 256; ++byte) {
            share[codes.length(static_cast<std::uint8_t>(byte))] += static_cast<double>(counts[byte]) / total;
        }
        double longPairs = 0;
        for (std::uint32_t a = 0; a < 256; ++a) {
            for (std::uint32_t b = limit >= a ? limit - a + 1 : 0; b < 256; ++b) longPairs += share[a] * share[b];
        }
        if (group * longPairs <= kMaxEscapingGroups) return {limit, group};
    }
    return {std::min(longestPair, kMaxPairBits), 2};
}

}  // namespace

CodeWriter::CodeWriter(const PackedCodeTable& codes, std::span<const std::uint64_t> counts, bool useBmi2)
    : codes_(codes), maxLength_(codes.maxLength()), useBmi2_(useBmi2 && cpuHasBmi2()) {
    if (maxLength_ == 0) return;
    auto [pairLimit, group] = choosePairLimit(codes, counts);
    group_ = group;
    pairs_.resize(65536);
    for (std::size_t index = 0; index < pairs_.size(); ++index) {
        auto first = static_cast<std::uint8_t>(index & 0xFF), second = static_cast<std::uint8_t>(index >> 8);
        std::uint32_t length = codes.length(first) + codes.length(second);
        if (!codes.hasCode(first) || !codes.hasCode(second) || length > pairLimit) {
            pairs_[index] = kEscape;
            continue;
        }
        std::uint32_t joined = codes.bits(first) << codes.length(second) | codes.bits(second);
        pairs_[index] = joined << 6 | length;
    }
}

std::size_t CodeWriter::maxOutputBytes(std::size_t count) const { return (count * maxLength_ + 7) / 8 + 1 + kSlack; }

std::size_t CodeWriter::encode(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
    if (maxLength_ == 0) {
        // One distinct byte value: its code is empty and no bits are made.
        for (std::uint8_t byte : bytes) sawByteWithoutCode_ |= !codes_.hasCode(byte);
        return 0;
    }
    std::uint32_t pendingBefore = pendingBits_;
    WriterState state{accumulator_, pendingBits_, false};
    std::size_t written = chooseLoop(group_, useBmi2_)(pairs_.data(), codes_, bytes, out, state);
    accumulator_ = state.accumulator;
    pendingBits_ = state.bits;
    sawByteWithoutCode_ |= state.sawByteWithoutCode;
    bitCount_ += 8 * std::uint64_t{written} + pendingBits_ - pendingBefore;
    return written;
}

std::size_t CodeWriter::finish(std::uint8_t* out) {
    if (pendingBits_ == 0) return 0;
    out[0] = static_cast<std::uint8_t>(accumulator_ << (8 - pendingBits_));
    pendingBits_ = 0;
    return 1;
}

}  // namespace huffcrypt
