/*
 * Works out, once per code, what a writer looks up and how long the output will be. The
 * constructor first sizes the output, then decides between plain byte replacement and the pair
 * table, so at most one of the two is in use.
 */
#include "encoder/CodeTables.h"

#include "encoder/GroupChoice.h"
#include "encoder/PairLoops.h"

namespace huffcrypt {

std::optional<std::uint64_t> codeBitsFor(const PackedCodeTable& codes, std::span<const std::uint64_t> counts) {
    std::uint64_t bits = 0;
    for (std::size_t byte = 0; byte < counts.size() && byte < 256; ++byte) {
        std::uint64_t codeBits = 0;
        // Both the product and the running sum are checked, as either can pass 2^64.
        if (__builtin_mul_overflow(counts[byte], codes.length(static_cast<std::uint8_t>(byte)), &codeBits) ||
            __builtin_add_overflow(bits, codeBits, &bits)) {
            return std::nullopt;
        }
    }
    return bits;
}

// Dividing first keeps a bit count near 2^64 from overflowing; 33 bits give 4 + 4 = 8 bytes.
std::uint64_t wholeWordBytes(std::uint64_t bits) { return bits / 32 * 4 + (bits % 32 != 0 ? 4 : 0); }

namespace {

std::uint64_t outputBytesFor(const PackedCodeTable& codes, std::span<const std::uint64_t> counts) {
    if (counts.size() != 256) return 0;
    std::optional<std::uint64_t> bits = codeBitsFor(codes, counts);
    return bits ? wholeWordBytes(*bits) : 0;
}

}  // namespace

CodeTables::CodeTables(const CodeTable& codes, std::span<const std::uint64_t> counts, Pairs pairs)
    : codes_(codes), outputBytes_(outputBytesFor(codes_, counts)) {
    if (codes_.maxLength() == 0) return;
    substitute_ = true;
    for (std::size_t byte = 0; byte < 256; ++byte) {
        auto value = static_cast<std::uint8_t>(byte);
        // One byte value without a code, or with another length, turns substitution off for good;
        // byteCodes_ then holds cut-off bits.
        substitute_ = substitute_ && codes_.hasCode(value) && codes_.length(value) == 8;
        byteCodes_[byte] = static_cast<std::uint8_t>(codes_.bits(value));
    }
    group_ = chooseGroup(codes_, counts);
    if (!substitute_ && pairs == Pairs::kTable) pairTable_ = pairs::buildPairTable(codes_);
}

}  // namespace huffcrypt
