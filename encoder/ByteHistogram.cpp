#include "encoder/ByteHistogram.h"
#include "huffcrypt/types.hpp"

#include <algorithm>
#include <cstring>

namespace huffcrypt {

ByteHistogram::ByteHistogram(std::uint64_t flushBytes)
    : flushBytes_(std::clamp<std::uint64_t>(flushBytes, 1, std::uint64_t{0xFFFFFFFF})) {}

void ByteHistogram::add(std::span<const std::uint8_t> bytes) {
    // Sixteen tables, one per byte position modulo 16: with one table a run of one byte value
    // makes every increment wait for the one before it; fewer tables were slower
    // (doc/performance.md). Each table is padded so that no two of them lie a multiple of 4 KiB
    // apart, where the CPU would take their counters for the same address. The bytes are loaded
    // 8 at a time and taken apart in registers, which leaves the memory units free for the
    // counters; which table counts which of the 16 bytes does not matter. The tables last from
    // call to call, so small chunks cost no setup.
    while (!bytes.empty()) {
        std::uint64_t room = flushBytes_ - partialBytes_;
        std::span<const std::uint8_t> piece = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room)));
        const std::uint8_t* in = piece.data();
        std::size_t i = 0;
        for (; i + kTableCount <= piece.size(); i += kTableCount) {
            std::uint64_t words[2];
            std::memcpy(words, in + i, 16);
            for (std::size_t table = 0; table < kTableCount; ++table) {
                ++partial_[table][static_cast<std::uint8_t>(words[table / 8] >> (8 * (table % 8)))];
            }
        }
        for (; i < piece.size(); ++i) ++partial_[0][in[i]];
        partialBytes_ += piece.size();
        total_ += piece.size();
        if (partialBytes_ == flushBytes_) flushPartial();
        bytes = bytes.subspan(piece.size());
    }
}

void ByteHistogram::flushPartial() {
    for (std::size_t value = 0; value < 256; ++value) {
        for (auto& table : partial_) counts_[value] += table[value];  // the padding stays 0
    }
    partial_ = {};
    partialBytes_ = 0;
}

std::uint64_t ByteHistogram::count(std::uint8_t byte) const {
    std::uint64_t sum = counts_[byte];
    for (const auto& table : partial_) sum += table[byte];
    return sum;
}

ByteCounts ByteHistogram::counts() const {
    ByteCounts all{};
    for (std::size_t value = 0; value < 256; ++value) all[value] = count(static_cast<std::uint8_t>(value));
    return all;
}

FrequencyTable frequencyTableOf(const ByteCounts& counts) {
    FrequencyTable table;
    for (std::size_t value = 0; value < 256; ++value) {
        if (counts[value] != 0) table[static_cast<std::int32_t>(value)] = static_cast<std::int64_t>(counts[value]);
    }
    return table;
}

FrequencyTable ByteHistogram::table() const { return frequencyTableOf(counts()); }

}  // namespace huffcrypt
