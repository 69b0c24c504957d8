#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/KernelChoice.h"

namespace huffcrypt {

// Takes stripeCount whole 64-byte stripes into the eight lanes, the first at position `stripe` of
// its block. @return the position in the block after the last one (common/ChecksumStripes.h).
using ChecksumStripes = std::size_t (*)(std::array<std::uint64_t, 8>& lanes, std::size_t stripe,
                                        const std::uint8_t* bytes, std::size_t stripeCount);
using ChecksumLoop = KernelChoice<ChecksumStripes>;

// A fast 64-bit checksum of a byte stream fed in chunks of any size: the same bytes give the same
// value however they are split. It tells whether two reads of one input gave the same bytes.
//
// Not a cryptographic hash: it catches accidental changes (a file rewritten between two reads),
// not ones made on purpose to keep the value; a change goes unnoticed with a chance of about
// 2^-64.
class ByteChecksum {
public:
    // The loops that take the bytes: plain, AVX2. All give the same values.
    static const KernelTable<ChecksumStripes>& loops();

    // The fastest loop this CPU runs unless a test or a benchmark asks for another.
    explicit ByteChecksum(const ChecksumLoop& loop = loops().best());

    // Takes the bytes; any split of a stream into chunks gives the same value.
    void add(std::span<const std::uint8_t> bytes);

    // The checksum of every byte added so far. The object can take more bytes afterwards.
    std::uint64_t value() const;

private:
    static constexpr std::size_t kStripeBytes = 64;

    void takeStripes(const std::uint8_t* bytes, std::size_t stripeCount);

    std::array<std::uint64_t, 8> lanes_;
    std::uint64_t length_ = 0;
    std::size_t stripe_ = 0;  // stripes taken in the current block
    std::array<std::uint8_t, kStripeBytes> pending_{};  // the start of a stripe not yet complete
    std::size_t pendingBytes_ = 0;
    ChecksumStripes loop_;
};

// The checksum of a stream cut into pieces of kBytes from its start, which any number of threads
// can take in any order: the sum of a mix of every piece's index and ByteChecksum. A pass read on
// one thread and a pass read in pieces on several give the same value for the same bytes.
class PieceChecksum {
public:
    static constexpr std::size_t kBytes = 256 * 1024;

    // The term piece `index` adds, from the ByteChecksum of its bytes.
    static std::uint64_t term(std::uint64_t index, std::uint64_t pieceChecksum);

    // Takes the stream's next bytes, in order; chunks of any size.
    void add(std::span<const std::uint8_t> bytes);

    // The checksum of every byte added so far.
    std::uint64_t value() const;

private:
    ByteChecksum piece_;
    std::uint64_t index_ = 0;
    std::size_t pieceBytes_ = 0;  // in piece_
    std::uint64_t sum_ = 0;       // the terms of the pieces before
};

}  // namespace huffcrypt
