#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "huffcrypt/types.hpp"
#include "huffman/HuffmanTypes.h"

namespace huffcrypt {

// The byte values whose count is not 0, with their counts.
FrequencyTable frequencyTableOf(const ByteCounts& counts);

// Counts the 256 byte values of a stream fed in chunks of any size, with 64-bit totals.
class ByteHistogram {
public:
    // The most bytes the 32-bit partial counters take before they are added to the totals.
    static constexpr std::uint64_t kDefaultFlushBytes = std::uint64_t{1} << 30;

    // flushBytes: the partial counters' limit, 1 to 2^32 - 1 (clamped); tests make it small.
    explicit ByteHistogram(std::uint64_t flushBytes = kDefaultFlushBytes);

    // Counts the bytes; chunks of any size, any number of times.
    void add(std::span<const std::uint8_t> bytes);

    // How often byte occurred in all bytes added, and how many bytes were added.
    std::uint64_t count(std::uint8_t byte) const;
    std::uint64_t total() const { return total_; }

    // Every byte value's count, byte value 0 first.
    ByteCounts counts() const;

    // The byte values that occurred, with their counts.
    FrequencyTable table() const;

private:
    static constexpr std::size_t kTableCount = 16;
    static constexpr std::size_t kTableSize = 256 + 16;

    // Moves the partial counts into the totals.
    void flushPartial();

    // Counts since the last flush, in 32-bit counters; flushed before they could overflow.
    std::array<std::array<std::uint32_t, kTableSize>, kTableCount> partial_{};
    std::uint64_t flushBytes_;
    std::uint64_t partialBytes_ = 0;
    ByteCounts counts_{};
    std::uint64_t total_ = 0;
};

}  // namespace huffcrypt
