/*
 * Turns bytes into packed code bits, by direct replacement, by pair table or byte by byte, as the
 * tables allow. Bits that do not fill a byte stay in accumulator_ and pendingBits_ between calls,
 * so the chunks of a stream must be encoded in order and finish() called last. The group size can
 * change after each chunk.
 */
#include "encoder/CodeWriter.h"

#include <algorithm>
#include <limits>

namespace huffcrypt {

bool CodeWriter::cpuHasFastLoops() {
    return pairs::loopSets().available().size() > 1 || byteSubstitutions().available().size() > 1;
}

// Group 0 starts from the tables' choice and lets the controller adjust it; another value is
// clamped and kept.
CodeWriter::CodeWriter(const CodeTables& tables, const pairs::PairLoopSet& pairLoops, SubstituteBytes substitute,
                       std::uint32_t group)
    : tables_(tables), maxLength_(tables.codes().maxLength()), pairLoops_(pairLoops), substitute_(substitute),
      adaptive_(group == 0),
      group_(adaptive_ ? tables.group() : std::clamp<std::uint32_t>(group, 1, pairs::kMaxGroup)), controller_(group_) {}

CodeWriter::CodeWriter(const CodeTables& tables, bool fastLoops, std::uint32_t group)
    : CodeWriter(tables, *(fastLoops ? pairs::loopSets().best() : pairs::loopSets().plain()).kernel,
                 (fastLoops ? byteSubstitutions().best() : byteSubstitutions().plain()).kernel, group) {}

std::size_t CodeWriter::maxOutputBytes(std::size_t count) const { return (count * maxLength_ + 7) / 8 + 1 + kSlack; }

std::size_t CodeWriter::maxInputBytes(std::size_t roomBytes) const {
    if (maxLength_ == 0) return std::numeric_limits<std::size_t>::max();
    // The inverse of maxOutputBytes: ceil(count * L / 8) <= room - 1 - kSlack.
    return roomBytes > 1 + kSlack ? 8 * (roomBytes - 1 - kSlack) / maxLength_ : 0;
}

std::size_t CodeWriter::encode(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
    if (maxLength_ == 0) {
        // One distinct byte value: its code is empty and no bits are made.
        for (std::uint8_t byte : bytes) sawByteWithoutCode_ |= !tables_.codes().hasCode(byte);
        return 0;
    }
    if (tables_.substitute()) {
        // Every byte value has a code of 8 bits, so no bit is ever left pending.
        substitute_(tables_.byteCodes(), bytes, out);
        bitCount_ += 8 * std::uint64_t{bytes.size()};
        return bytes.size();
    }
    std::uint32_t pendingBefore = pendingBits_;
    pairs::WriterState state{accumulator_, pendingBits_, false, 0};
    std::size_t written =
        tables_.pairTable() != nullptr
            ? pairLoops_[group_ - 1](tables_.pairTable(), tables_.codes(), bytes, out, state)
            : static_cast<std::size_t>(pairs::encodeByteByByte(tables_.codes(), bytes.data(), bytes.size(), out, state) - out);
    accumulator_ = state.accumulator;
    pendingBits_ = state.bits;
    sawByteWithoutCode_ |= state.sawByteWithoutCode;
    // With 3 bits pending before and 20 new ones, 2 bytes are written and 7 bits stay: 16 + 7 - 3
    // = 20.
    bitCount_ += 8 * std::uint64_t{written} + pendingBits_ - pendingBefore;
    // A group is group_ pairs, so 100 bytes at group 4 make 12 full groups.
    if (adaptive_) group_ = controller_.next(group_, bytes.size() / (2 * group_), state.overlongGroups);
    return written;
}

std::size_t CodeWriter::finish(std::uint8_t* out) {
    if (pendingBits_ == 0) return 0;
    // The pending bits move to the top of the byte, with zeros below: 101 becomes 10100000.
    out[0] = static_cast<std::uint8_t>(accumulator_ << (8 - pendingBits_));
    pendingBits_ = 0;
    return 1;
}

}  // namespace huffcrypt
