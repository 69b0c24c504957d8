#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encoder/ByteSubstitution.h"
#include "encoder/CodeTables.h"
#include "encoder/GroupChoice.h"
#include "encoder/PairLoops.h"

namespace huffcrypt {

// The fast path from bytes to stream bytes: the codes of the bytes, first bit in bit 7 of the
// first byte, written through a 64-bit accumulator. Two bytes are looked up at a time in a table
// of 65,536 joined codes, and several such pairs are joined before each store; the store always
// writes 8 bytes and advances by the whole bytes it completed, so no branch depends on the code
// lengths. A group too long for one store goes pair by pair, and the rare pairs the table cannot
// hold go byte by byte. When every byte value has a code of 8 bits (input that does not
// compress), each byte is simply replaced by its code.
class CodeWriter {
public:
    // Bytes of room encode() may write past the bytes it reports.
    static constexpr std::size_t kSlack = 8;

    // Runs one set of pairs::loopSets() and one loop of byteSubstitutions(). group: join this
    // many pairs per store (1 to pairs::kMaxGroup) instead of the tables' choice, which then
    // follows the input; tests use it and the loops to run every loop. The tables must outlive
    // the writer. @pre this CPU runs the loops (they are of the tables' available()).
    CodeWriter(const CodeTables& tables, const pairs::PairLoopSet& pairLoops, SubstituteBytes substitute,
               std::uint32_t group = 0);

    // fastLoops: the fastest loops of each table that this CPU runs (BMI2 with MOVBE, AVX-512
    // VBMI), else the plain ones.
    explicit CodeWriter(const CodeTables& tables, bool fastLoops = true, std::uint32_t group = 0);

    // True when this CPU runs other loops than the plain ones, so fastLoops takes them.
    static bool cpuHasFastLoops();

    // Most bytes encode() writes for count input bytes, the slack included.
    std::size_t maxOutputBytes(std::size_t count) const;

    // Most input bytes whose maxOutputBytes fits in roomBytes (any number when no byte has bits).
    std::size_t maxInputBytes(std::size_t roomBytes) const;

    // Encodes the bytes into out; fewer than 8 bits stay pending for the next call.
    // @pre out has room for maxOutputBytes(bytes.size()) bytes.
    // @return the number of whole bytes written.
    std::size_t encode(std::span<const std::uint8_t> bytes, std::uint8_t* out);

    // Writes the pending bits, zero-filled, as one last byte. @return 0 or 1.
    std::size_t finish(std::uint8_t* out);

    // False once a byte value without a code has been met.
    bool allBytesHadCodes() const { return !sawByteWithoutCode_; }

    // The code bits made so far, those still pending included.
    std::uint64_t bitCount() const { return bitCount_; }

    // The number of pairs joined per store now. When the writer picks it, it lowers it while too
    // many groups turn out too long for one store, and raises it again while few do.
    std::uint32_t group() const { return group_; }

private:
    const CodeTables& tables_;
    std::uint32_t maxLength_;
    const pairs::PairLoopSet& pairLoops_;
    SubstituteBytes substitute_;
    bool adaptive_;            // group_ is the tables' choice and follows the input
    std::uint32_t group_;      // pairs joined per store
    GroupController controller_{1};
    std::uint64_t accumulator_ = 0;     // the pending bits are its low pendingBits_ bits
    std::uint32_t pendingBits_ = 0;     // below 8 between calls
    bool sawByteWithoutCode_ = false;
    std::uint64_t bitCount_ = 0;
};

}  // namespace huffcrypt
