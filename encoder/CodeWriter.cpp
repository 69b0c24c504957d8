#include "encoder/CodeWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/CpuFeatures.h"

#ifdef HUFFCRYPT_X86_KERNELS
#include <immintrin.h>
#endif

namespace huffcrypt {

namespace {

#define HUFFCRYPT_ALWAYS_INLINE __attribute__((always_inline)) inline

// After a store at most 7 bits are pending, so a group may add up to 57.
constexpr std::uint32_t kGroupBits = 57;

// A pair table entry is the joined code of two bytes << 9 | its length. A group's entries are
// added up as they are, and the low 9 bits of the sum are the group's length: a length is at
// most 58 and a group at most 8 pairs, so the lengths never carry into the codes' bits.
constexpr std::uint32_t kLengthBits = 9;
constexpr std::uint32_t kLengthMask = (std::uint32_t{1} << kLengthBits) - 1;

// The table holds a pair's code when it is at most 23 bits (a code of L bits stands for a byte
// that occurs about once in 2^L, so longer pairs are rare in any input). Any other pair (longer,
// or with a byte without a code) gets the length 58: a group holding it is too long for a
// store, and it goes byte by byte.
constexpr std::uint32_t kMaxPairBits = 32 - kLengthBits;
constexpr std::uint32_t kEscape = kGroupBits + 1;
static_assert(CodeWriter::kMaxGroup * kEscape <= kLengthMask);

HUFFCRYPT_ALWAYS_INLINE void storeBigEndian64(std::uint8_t* out, std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    std::memcpy(out, &value, 8);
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
    std::uint64_t overlongGroups;  // groups that were too long for one store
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

// A group too long for one store, pair by pair.
std::uint8_t* encodePairByPair(const std::uint32_t* pairs, const PackedCodeTable& codes, const std::uint8_t* in,
                               std::uint32_t group, std::uint8_t* out, WriterState& state) {
    for (std::uint32_t g = 0; g < group; ++g) {
        std::uint32_t entry = pairs[pairIndex(in + 2 * g)];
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

// Group pairs of codes are joined in a local word first, so that the accumulator takes one
// shift and one OR per store and the next group's lookups need not wait for it. In a group that
// fits, a pair's length is its entry's low 6 bits, a mask that x86 shifts apply by themselves.
template <std::uint32_t Group>
HUFFCRYPT_ALWAYS_INLINE std::size_t pairsBody(const std::uint32_t* pairs, const PackedCodeTable& codes,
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
            entries[g] = pairs[pairIndex(in + 2 * g)];
            sum += entries[g];
        }
        std::uint32_t length = sum & kLengthMask;
        if (length > kGroupBits) [[unlikely]] {
            ++local.overlongGroups;
            local.accumulator = accumulator;
            local.bits = bits;
            out = encodePairByPair(pairs, codes, in, Group, out, local);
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

using PairsLoop = std::size_t (*)(const std::uint32_t*, const PackedCodeTable&, std::span<const std::uint8_t>,
                                  std::uint8_t*, WriterState&);

// The same loops twice: plain, and with BMI2's flag-free shifts, which the variable shifts of the
// accumulator otherwise cost three times over (and MOVBE's byte-swapping store).
template <std::uint32_t Group>
std::size_t pairsPlain(const std::uint32_t* pairs, const PackedCodeTable& codes, std::span<const std::uint8_t> bytes,
                       std::uint8_t* out, WriterState& state) {
    return pairsBody<Group>(pairs, codes, bytes, out, state);
}

#ifdef HUFFCRYPT_X86_KERNELS
template <std::uint32_t Group>
__attribute__((target("bmi2,movbe"))) std::size_t pairsBmi2(const std::uint32_t* pairs, const PackedCodeTable& codes,
                                                      std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                                      WriterState& state) {
    return pairsBody<Group>(pairs, codes, bytes, out, state);
}
#endif

template <template <std::uint32_t> class Loop, std::uint32_t... Groups>
constexpr std::array<PairsLoop, sizeof...(Groups)> loopTable(std::integer_sequence<std::uint32_t, Groups...>) {
    return {Loop<Groups + 1>::function...};
}

template <std::uint32_t Group>
struct PlainLoop {
    static constexpr PairsLoop function = pairsPlain<Group>;
};

#ifdef HUFFCRYPT_X86_KERNELS
template <std::uint32_t Group>
struct Bmi2Loop {
    static constexpr PairsLoop function = pairsBmi2<Group>;
};
#endif

// The loop that joins `group` pairs per store.
PairsLoop chooseLoop(std::uint32_t group, bool bmi2) {
    constexpr auto groups = std::make_integer_sequence<std::uint32_t, CodeWriter::kMaxGroup>();
    static constexpr auto plain = loopTable<PlainLoop>(groups);
#ifdef HUFFCRYPT_X86_KERNELS
    static constexpr auto withBmi2 = loopTable<Bmi2Loop>(groups);
    if (bmi2) return withBmi2[group - 1];
#else
    (void)bmi2;
#endif
    return plain[group - 1];
}

// Every byte value with a code of 8 bits: from a byte boundary on, each byte's code is a byte.
void substituteBytes(const std::array<std::uint8_t, 256>& codes, std::span<const std::uint8_t> bytes,
                     std::uint8_t* out) {
    const std::uint8_t* in = bytes.data();
    std::size_t count = bytes.size(), i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint8_t group[8];
        for (int j = 0; j < 8; ++j) group[j] = codes[in[i + j]];
        std::memcpy(out + i, group, 8);
    }
    for (; i < count; ++i) out[i] = codes[in[i]];
}

#ifdef HUFFCRYPT_X86_KERNELS
// The same with AVX-512 VBMI: 64 bytes at a time, each looked up in the two halves of the
// 256-byte table (a two-register byte permute each) and the half picked by its top bit.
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
#endif

// The share of the groups of `group` pairs that are too long for one store, for bytes drawn
// independently with the given shares of the code lengths (pairs the table does not hold count
// as too long).
double overlongShare(const std::array<double, kEscape + 1>& pairShare, std::uint32_t group) {
    // sums[s]: the share of groups of the pairs so far whose length is s (kEscape: longer).
    std::array<double, kEscape + 1> sums{};
    sums[0] = 1;
    for (std::uint32_t g = 0; g < group; ++g) {
        std::array<double, kEscape + 1> next{};
        for (std::uint32_t a = 0; a <= kEscape; ++a) {
            if (sums[a] == 0) continue;
            for (std::uint32_t b = 0; b <= kEscape; ++b) next[std::min(a + b, kEscape)] += sums[a] * pairShare[b];
        }
        sums = next;
    }
    return sums[kEscape];
}

// The number of pairs to join per store for these codes: with the byte counts, the number that
// makes the loop cheapest per byte by a rough cost model; without them, the most that never make
// a group too long for a store.
std::uint32_t chooseGroup(const PackedCodeTable& codes, std::span<const std::uint64_t> counts) {
    std::uint32_t longestPair = std::min(2 * codes.maxLength(), kEscape);
    double total = 0;
    for (std::uint64_t count : counts) total += static_cast<double>(count);
    if (counts.size() != 256 || total == 0) {
        return std::clamp<std::uint32_t>(kGroupBits / longestPair, 1, CodeWriter::kMaxGroup);
    }
    std::array<double, kEscape + 1> lengthShare{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        std::uint32_t length = std::min(codes.length(static_cast<std::uint8_t>(byte)), kEscape);
        lengthShare[length] += static_cast<double>(counts[byte]) / total;
    }
    std::array<double, kEscape + 1> pairShare{};
    for (std::uint32_t a = 0; a <= kEscape; ++a) {
        for (std::uint32_t b = 0; b <= kEscape; ++b) {
            std::uint32_t length = a + b > kMaxPairBits ? kEscape : a + b;
            pairShare[length] += lengthShare[a] * lengthShare[b];
        }
    }
    // Rough costs in instructions: a store 8, a pair 6, a group too long for a store (a
    // mispredicted branch, then pair by pair) 80 and 10 a pair.
    std::uint32_t best = 1;
    double bestCost = 0;
    for (std::uint32_t group = 1; group <= CodeWriter::kMaxGroup; ++group) {
        double cost = (8 + 6 * group + (80 + 10 * group) * overlongShare(pairShare, group)) / group;
        if (group == 1 || cost < bestCost) {
            best = group;
            bestCost = cost;
        }
    }
    return best;
}

}  // namespace

bool CodeWriter::cpuHasFastLoops() { return cpu::hasBmi2AndMovbe() || cpu::hasAvx512Vbmi(); }

CodeWriter::CodeWriter(const PackedCodeTable& codes, std::span<const std::uint64_t> counts, bool fastLoops,
                       std::uint32_t group)
    : codes_(codes), maxLength_(codes.maxLength()), useBmi2_(fastLoops && cpu::hasBmi2AndMovbe()),
      useVbmi_(fastLoops && cpu::hasAvx512Vbmi()) {
    if (maxLength_ == 0) return;
    substitute_ = true;
    for (std::size_t byte = 0; byte < 256; ++byte) {
        auto value = static_cast<std::uint8_t>(byte);
        substitute_ = substitute_ && codes.hasCode(value) && codes.length(value) == 8;
        byteCodes_[byte] = static_cast<std::uint8_t>(codes.bits(value));
    }
    adaptive_ = group == 0;
    group_ = adaptive_ ? chooseGroup(codes, counts) : std::min(group, kMaxGroup);
    largestGroup_ = group_;
    pairs_.resize(65536);
    for (std::size_t index = 0; index < pairs_.size(); ++index) {
        auto first = static_cast<std::uint8_t>(index & 0xFF), second = static_cast<std::uint8_t>(index >> 8);
        std::uint32_t length = codes.length(first) + codes.length(second);
        if (!codes.hasCode(first) || !codes.hasCode(second) || length > kMaxPairBits) {
            pairs_[index] = kEscape;
            continue;
        }
        std::uint32_t joined = codes.bits(first) << codes.length(second) | codes.bits(second);
        pairs_[index] = joined << kLengthBits | length;
    }
}

std::size_t CodeWriter::maxOutputBytes(std::size_t count) const { return (count * maxLength_ + 7) / 8 + 1 + kSlack; }

std::size_t CodeWriter::encode(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
    if (maxLength_ == 0) {
        // One distinct byte value: its code is empty and no bits are made.
        for (std::uint8_t byte : bytes) sawByteWithoutCode_ |= !codes_.hasCode(byte);
        return 0;
    }
    if (substitute_ && pendingBits_ == 0) {
#ifdef HUFFCRYPT_X86_KERNELS
        if (useVbmi_) {
            substituteBytesVbmi(byteCodes_, bytes, out);
        } else {
            substituteBytes(byteCodes_, bytes, out);
        }
#else
        substituteBytes(byteCodes_, bytes, out);
#endif
        bitCount_ += 8 * std::uint64_t{bytes.size()};
        return bytes.size();
    }
    std::uint32_t pendingBefore = pendingBits_;
    WriterState state{accumulator_, pendingBits_, false, 0};
    std::size_t written = chooseLoop(group_, useBmi2_)(pairs_.data(), codes_, bytes, out, state);
    accumulator_ = state.accumulator;
    pendingBits_ = state.bits;
    sawByteWithoutCode_ |= state.sawByteWithoutCode;
    bitCount_ += 8 * std::uint64_t{written} + pendingBits_ - pendingBefore;
    if (adaptive_) adaptGroup(bytes.size() / (2 * group_), state.overlongGroups);
    return written;
}

void CodeWriter::adaptGroup(std::uint64_t groups, std::uint64_t overlongGroups) {
    // Long codes cluster in real input (capitals, digits, a stretch of binary in text), so more
    // groups can be too long than the byte counts foretell. Beyond 1 in 25 a smaller group is
    // cheaper; below 1 in 125 a larger one (which makes about five times as many) may be, up to
    // the size picked from the counts. The output is the same at any group size.
    constexpr std::uint64_t kWindowGroups = 16384;
    groupsSeen_ += groups;
    overlongGroupsSeen_ += overlongGroups;
    if (groupsSeen_ < kWindowGroups) return;
    if (group_ > 1 && 25 * overlongGroupsSeen_ > groupsSeen_) {
        --group_;
    } else if (group_ < largestGroup_ && 125 * overlongGroupsSeen_ < groupsSeen_) {
        ++group_;
    }
    groupsSeen_ = 0;
    overlongGroupsSeen_ = 0;
}

std::size_t CodeWriter::finish(std::uint8_t* out) {
    if (pendingBits_ == 0) return 0;
    out[0] = static_cast<std::uint8_t>(accumulator_ << (8 - pendingBits_));
    pendingBits_ = 0;
    return 1;
}

}  // namespace huffcrypt
