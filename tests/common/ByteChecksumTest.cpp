/*
 * Checks that a ByteChecksum value depends on the bytes alone, not on how they are split over add
 * calls or which loop computes it, and that changed bits, order or length change it. checksumOf
 * gives the value of a whole input in one add, with the plain loop unless told otherwise, and the
 * tests compare that with split inputs, altered inputs and the other loops. Random inputs come
 * from fixed seeds, so a failure can be repeated.
 */
#include "common/ByteChecksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace huffcrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t size, std::mt19937& random) {
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// A new ByteChecksum for each call, so nothing carries over from earlier input.
std::uint64_t checksumOf(const Bytes& bytes, const ChecksumLoop& loop = ByteChecksum::loops().plain()) {
    ByteChecksum checksum(loop);
    checksum.add(bytes);
    return checksum.value();
}

// Every loop this CPU runs.
std::span<const ChecksumLoop> loops() { return ByteChecksum::loops().available(); }

TEST(ByteChecksumTest, SameBytesSameValueHoweverSplit) {
    const std::uint32_t seed = 64;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The sizes sit on and next to the 64-byte stripe and the 1024-byte block. For size 0 the
    // piece loop never runs, so a checksum without any add must equal one given an empty span.
    for (std::size_t size : {0, 1, 63, 64, 65, 1023, 1024, 1025, 100003}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Bytes bytes = randomBytes(size, random);
        std::uint64_t whole = checksumOf(bytes);
        for (const ChecksumLoop& loop : loops()) {
            SCOPED_TRACE(loop.name);
            EXPECT_EQ(checksumOf(bytes, loop), whole);
            ByteChecksum pieces(loop);
            std::size_t position = 0;
            while (position < bytes.size()) {
                // A length of 0 is possible, so an empty add must leave the value alone.
                std::size_t length = std::min<std::size_t>(bytes.size() - position, random() % 3000);
                pieces.add(std::span(bytes).subspan(position, length));
                position += length;
            }
            EXPECT_EQ(pieces.value(), whole);
        }
    }
}

// Every one-bit change over three blocks and a partial stripe gives a value of its own.
TEST(ByteChecksumTest, EveryBitFlipChangesTheValue) {
    std::mt19937 random(65);
    Bytes bytes = randomBytes(3 * 1024 + 37, random);
    for (const ChecksumLoop& loop : loops()) {
        SCOPED_TRACE(loop.name);
        // The set starts with the unchanged input's value. insert reports false for a value
        // already held, so each flip must differ from the original and from all earlier flips.
        std::set<std::uint64_t> values = {checksumOf(bytes, loop)};
        for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
            bytes[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_TRUE(values.insert(checksumOf(bytes, loop)).second) << "bit " << bit;
            // The same XOR again restores the byte, so only one bit is ever changed. Bit 13 is
            // mask 0x20 in byte 1.
            bytes[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        }
    }
}

// Changes that keep every byte value and its count: words swapped, bytes moved, zeros added.
TEST(ByteChecksumTest, OrderAndLengthCount) {
    std::mt19937 random(66);
    Bytes bytes = randomBytes(4096, random);
    std::uint64_t original = checksumOf(bytes);
    struct Change {
        const char* name;
        std::function<void(Bytes&)> apply;
    };
    // The offsets choose what is swapped: 8 bytes on is the next word of the stripe, 64 the same
    // lane one stripe later, 1024 the same lane one block later.
    std::vector<Change> changes = {
        {"same lane of two stripes swapped", [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + 8, b.begin() + 64); }},
        {"same lane of two blocks swapped", [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + 8, b.begin() + 1024); }},
        {"two words of one stripe swapped", [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + 8, b.begin() + 8); }},
        {"two blocks swapped", [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + 1024, b.begin() + 1024); }},
        {"a zero byte added", [](Bytes& b) { b.push_back(0); }},
        {"a zero stripe added", [](Bytes& b) { b.insert(b.end(), 64, 0); }},
        {"rotated by one byte", [](Bytes& b) { std::rotate(b.begin(), b.begin() + 1, b.end()); }},
    };
    for (const Change& change : changes) {
        // Each change starts from a fresh copy, so the changes do not add up.
        Bytes changed = bytes;
        change.apply(changed);
        if (changed == bytes) continue;  // a swap of a range with itself
        EXPECT_NE(checksumOf(changed), original) << change.name;
    }
    EXPECT_NE(checksumOf({}), checksumOf({0})) << "the length counts";
}

// Every loop this CPU has against the plain one, on seeded random inputs of many lengths.
TEST(ByteChecksumTest, EveryLoopEqualsThePlainLoop) {
    const std::uint32_t seed = 67;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 200; ++round) {
        Bytes bytes = randomBytes(random() % 20000, random);
        for (const ChecksumLoop& loop : loops()) {
            // The plain loop serves as the reference, which carries the results of the order and
            // length test over to the other loops for these inputs.
            ASSERT_EQ(checksumOf(bytes, loop), checksumOf(bytes)) << loop.name << ", size " << bytes.size();
        }
    }
}

}  // namespace
}  // namespace huffcrypt
