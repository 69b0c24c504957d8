#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "huffman/HuffmanTypes.h"

namespace huffcrypt {

// Counts the 256 byte values of a stream fed in chunks of any size, with 64-bit totals.
class ByteHistogram {
public:
    void add(std::span<const std::uint8_t> bytes);

    std::uint64_t count(std::uint8_t byte) const { return counts_[byte]; }
    std::uint64_t total() const { return total_; }

    // The byte values that occurred, with their counts.
    FrequencyTable table() const;

private:
    std::array<std::uint64_t, 256> counts_{};
    std::uint64_t total_ = 0;
};

}  // namespace huffcrypt
