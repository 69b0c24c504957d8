#include "encoder/CodeWriter.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace huffcrypt {

namespace {

// After a store at most 7 bits are pending, so a group may add up to 57.
constexpr std::uint32_t kGroupBits = 57;

#define HUFFCRYPT_ALWAYS_INLINE __attribute__((always_inline)) inline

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

// A pair table entry is code << 6 | length, with its top bit set for a pair with a byte that has
// no code. The compact table of 32-bit entries serves codes of up to 25 bits per pair; being
// half the size it stays in cache better.
template <typename Entry>
constexpr std::uint64_t kNoCodeInTable = std::uint64_t{1} << (8 * sizeof(Entry) - 1);

constexpr std::uint32_t kCompactPairBits = 25;

struct WriterState {
    std::uint64_t accumulator;  // the pending bits are its low `bits` bits
    std::uint32_t bits;
    std::uint64_t seen;
};

// Writes the pending bits from the top, completing bits / 8 bytes; the rest stays pending.
// With no bit pending the shift is 0 and the bytes written are overwritten by the next store.
HUFFCRYPT_ALWAYS_INLINE std::uint8_t* store(std::uint8_t* out, WriterState& state) {
    storeBigEndian64(out, state.accumulator << ((64 - state.bits) & 63));
    out += state.bits >> 3;
    state.bits &= 7;
    return out;
}

// Adds one table entry (code << 6 | length) to a local word of codes.
HUFFCRYPT_ALWAYS_INLINE void join(std::uint64_t entry, std::uint64_t& codes, std::uint32_t& length, std::uint64_t& seen) {
    seen |= entry & kNoCodeInTable<std::uint64_t>;
    auto entryLength = static_cast<std::uint32_t>(entry & 63);
    codes = codes << entryLength | entry >> 6;
    length += entryLength;
}

// Group pairs of codes are joined in a local word first, so that the accumulator takes one
// shift and one OR per store and the next group's lookups need not wait for it. The joining
// shifts every code by the lengths of the codes after it, which need not wait for each other.
template <typename Entry, int Group>
HUFFCRYPT_ALWAYS_INLINE std::size_t pairsBody(const Entry* pairs, const std::uint64_t* singles,
                                              std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                              WriterState& state) {
    const std::uint8_t* in = bytes.data();
    std::size_t count = bytes.size();
    std::uint8_t* start = out;
    WriterState local = state;
    std::size_t position = 0;
    for (; position + 2 * Group <= count; position += 2 * Group) {
        std::uint64_t entries[Group];
        for (int g = 0; g < Group; ++g) {
            entries[g] = pairs[pairIndex(in + position + 2 * g)];
            local.seen |= entries[g] & kNoCodeInTable<Entry>;
        }
        std::uint64_t codes = entries[Group - 1] >> 6;
        auto length = static_cast<std::uint32_t>(entries[Group - 1] & 63);
        for (int g = Group - 2; g >= 0; --g) {
            codes |= (entries[g] >> 6) << length;
            length += static_cast<std::uint32_t>(entries[g] & 63);
        }
        local.accumulator = local.accumulator << length | codes;
        local.bits += length;
        out = store(out, local);
    }
    for (; position < count; ++position) {
        std::uint64_t codes = 0;
        std::uint32_t length = 0;
        join(singles[in[position]], codes, length, local.seen);
        local.accumulator = local.accumulator << length | codes;
        local.bits += length;
        out = store(out, local);
    }
    state = local;
    return static_cast<std::size_t>(out - start);
}

HUFFCRYPT_ALWAYS_INLINE std::size_t singlesBody(const std::uint64_t* singles, std::span<const std::uint8_t> bytes,
                                                std::uint8_t* out, WriterState& state) {
    std::uint8_t* start = out;
    WriterState local = state;
    for (std::uint8_t byte : bytes) {
        std::uint64_t codes = 0;
        std::uint32_t length = 0;
        join(singles[byte], codes, length, local.seen);
        local.accumulator = local.accumulator << length | codes;
        local.bits += length;
        out = store(out, local);
    }
    state = local;
    return static_cast<std::size_t>(out - start);
}

// One signature for all loops: the pair table (either kind, or none) and the single codes.
using PairsLoop = std::size_t (*)(const void*, const std::uint64_t*, std::span<const std::uint8_t>, std::uint8_t*,
                                  WriterState&);

// The same loops twice: plain, and with BMI2's flag-free shifts, which the variable shifts of
// the accumulator otherwise cost three times over.
template <typename Entry, int Group>
std::size_t pairsPlain(const void* pairs, const std::uint64_t* singles, std::span<const std::uint8_t> bytes,
                       std::uint8_t* out, WriterState& state) {
    return pairsBody<Entry, Group>(static_cast<const Entry*>(pairs), singles, bytes, out, state);
}

std::size_t singlesPlain(const void*, const std::uint64_t* singles, std::span<const std::uint8_t> bytes,
                         std::uint8_t* out, WriterState& state) {
    return singlesBody(singles, bytes, out, state);
}

#ifdef HUFFCRYPT_X86_KERNELS
template <typename Entry, int Group>
__attribute__((target("bmi2"))) std::size_t pairsBmi2(const void* pairs, const std::uint64_t* singles,
                                                      std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                                      WriterState& state) {
    return pairsBody<Entry, Group>(static_cast<const Entry*>(pairs), singles, bytes, out, state);
}

__attribute__((target("bmi2"))) std::size_t singlesBmi2(const void*, const std::uint64_t* singles,
                                                        std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                                        WriterState& state) {
    return singlesBody(singles, bytes, out, state);
}
#endif

// The loop for codes of at most maxLength bits: the most pairs per store that fit in a group.
template <typename Entry>
PairsLoop choosePairsLoop(int group, bool bmi2) {
#ifdef HUFFCRYPT_X86_KERNELS
    if (bmi2) {
        switch (group) {
            case 4: return pairsBmi2<Entry, 4>;
            case 3: return pairsBmi2<Entry, 3>;
            case 2: return pairsBmi2<Entry, 2>;
            default: return pairsBmi2<Entry, 1>;
        }
    }
#else
    (void)bmi2;
#endif
    switch (group) {
        case 4: return pairsPlain<Entry, 4>;
        case 3: return pairsPlain<Entry, 3>;
        case 2: return pairsPlain<Entry, 2>;
        default: return pairsPlain<Entry, 1>;
    }
}

PairsLoop chooseLoop(std::uint32_t maxLength, bool bmi2) {
    std::uint32_t pairBits = 2 * maxLength;
    if (pairBits > kGroupBits) {
#ifdef HUFFCRYPT_X86_KERNELS
        if (bmi2) return singlesBmi2;
#endif
        return singlesPlain;
    }
    int group = static_cast<int>(std::min<std::uint32_t>(4, kGroupBits / pairBits));
    return pairBits <= kCompactPairBits ? choosePairsLoop<std::uint32_t>(group, bmi2)
                                        : choosePairsLoop<std::uint64_t>(group, bmi2);
}

}  // namespace

bool CodeWriter::cpuHasBmi2() {
#ifdef HUFFCRYPT_X86_KERNELS
    return __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

CodeWriter::CodeWriter(const PackedCodeTable& codes, bool useBmi2)
    : codes_(codes), maxLength_(codes.maxLength()), useBmi2_(useBmi2 && cpuHasBmi2()), singles_(256) {
    for (std::size_t byte = 0; byte < 256; ++byte) {
        auto value = static_cast<std::uint8_t>(byte);
        singles_[byte] = !codes.hasCode(value) ? kNoCode
                         : codes.length(value) <= 32
                             ? std::uint64_t{codes.bits(value)} << 6 | codes.length(value)
                             : codes.length(value);
    }
    if (maxLength_ > 0 && 2 * maxLength_ <= kGroupBits) {
        bool compact = 2 * maxLength_ <= kCompactPairBits;
        if (compact) {
            compactPairs_.resize(65536);
        } else {
            pairs_.resize(65536);
        }
        for (std::size_t index = 0; index < 65536; ++index) {
            std::uint64_t first = singles_[index & 0xFF], second = singles_[index >> 8];
            std::uint64_t secondLength = second & 63;
            bool noCode = ((first | second) & kNoCode) != 0;
            std::uint64_t entry = ((first >> 6) << secondLength | second >> 6) << 6 | ((first & 63) + secondLength);
            if (compact) {
                compactPairs_[index] = noCode ? static_cast<std::uint32_t>(kNoCodeInTable<std::uint32_t>)
                                              : static_cast<std::uint32_t>(entry);
            } else {
                pairs_[index] = noCode ? kNoCode : entry;
            }
        }
    }
}

std::size_t CodeWriter::maxOutputBytes(std::size_t count) const { return (count * maxLength_ + 7) / 8 + 1 + kSlack; }

// Codes longer than 32 bits: each code in pieces of at most 32 bits.
std::size_t CodeWriter::encodePieces(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
    std::uint8_t* start = out;
    WriterState state{accumulator_, pendingBits_, 0};
    for (std::uint8_t byte : bytes) {
        state.seen |= singles_[byte];
        std::uint32_t remaining = codes_.length(byte);
        for (std::uint32_t index = 0; remaining > 0; ++index) {
            std::uint32_t length = std::min<std::uint32_t>(remaining, 32);
            state.accumulator = state.accumulator << length | codes_.piece(byte, index);
            state.bits += length;
            out = store(out, state);
            remaining -= length;
        }
    }
    accumulator_ = state.accumulator;
    pendingBits_ = state.bits;
    seen_ |= state.seen;
    return static_cast<std::size_t>(out - start);
}

std::size_t CodeWriter::encode(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
    if (maxLength_ == 0) {
        // One distinct byte value: its code is empty and no bits are made.
        for (std::uint8_t byte : bytes) seen_ |= singles_[byte];
        return 0;
    }
    std::uint32_t pendingBefore = pendingBits_;
    std::size_t written;
    if (maxLength_ > 32) {
        written = encodePieces(bytes, out);
    } else {
        WriterState state{accumulator_, pendingBits_, 0};
        const void* pairs = compactPairs_.empty() ? static_cast<const void*>(pairs_.data()) : compactPairs_.data();
        written = chooseLoop(maxLength_, useBmi2_)(pairs, singles_.data(), bytes, out, state);
        accumulator_ = state.accumulator;
        pendingBits_ = state.bits;
        if (state.seen != 0) seen_ |= kNoCode;  // the loops keep only the tables' no-code bits
    }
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
