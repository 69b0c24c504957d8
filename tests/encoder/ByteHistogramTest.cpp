/*
 * Checks a byte histogram against a plain count of one per byte, over input added in chunks of
 * random length. The same input and chunks are run for each flush size, and the total, the single
 * counts and the frequency table must all agree.
 */
#include "encoder/ByteHistogram.h"
#include "huffcrypt/types.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace huffcrypt {
namespace {

// Flush sizes: the tool's, and sizes that fall inside and between the 16-byte steps of the
// counting loop.
class ByteHistogramTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ByteHistogramTest, CountsEveryByteAcrossChunksAndFlushes) {
    const std::uint32_t seed = 256;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // 100003 is 6250 steps of 16 bytes and 3 more. About six bytes in seven are 'e', so its count
    // passes 65535.
    std::vector<std::uint8_t> bytes(100003);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : 'e');
    ByteCounts expected{};
    for (std::uint8_t byte : bytes) ++expected[byte];

    ByteHistogram histogram(GetParam());
    std::size_t position = 0;
    while (position < bytes.size()) {
        // A length of 0 can be drawn, so empty chunks are added too.
        std::size_t length = std::min<std::size_t>(bytes.size() - position, random() % 5000);
        histogram.add(std::span(bytes).subspan(position, length));
        position += length;
    }
    EXPECT_EQ(histogram.total(), bytes.size());
    FrequencyTable table = histogram.table();
    for (std::size_t value = 0; value < 256; ++value) {
        auto byte = static_cast<std::uint8_t>(value);
        EXPECT_EQ(histogram.count(byte), expected[value]) << value;
        // A value that never occurs must be absent from the table, not stored as zero.
        if (expected[value] == 0) {
            EXPECT_EQ(table.count(static_cast<std::int32_t>(value)), 0U) << value;
        } else {
            EXPECT_EQ(table.at(static_cast<std::int32_t>(value)), static_cast<std::int64_t>(expected[value])) << value;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FlushSizes, ByteHistogramTest,
                         ::testing::Values(ByteHistogram::kDefaultFlushBytes, 15, 16, 17, 4096, 65537));

}  // namespace
}  // namespace huffcrypt
