#pragma once

// What both passes of a ParallelEncoder give their threads: one allocation for all their
// buffers, and the reading of a piece into one a part at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "encoder/ParallelEncoder.h"

namespace huffcrypt {

// The part of a piece a pass reads at once: it fits the core's own cache beside the histogram's
// or the codes' tables, so it is still there for the second and third look (doc/performance.md).
constexpr std::size_t kPartBytes = 64 * 1024;

// Reads piece `index` of pieceBytes into buffer a part at a time, and hands each part to use.
// @return the piece's bytes: fewer than pieceBytes only where the input ends.
template <class Use>
std::size_t readPieceInParts(const ParallelEncoder::Reader& read, std::uint64_t index, std::size_t pieceBytes,
                             std::span<std::uint8_t> buffer, const Use& use) {
    std::size_t count = 0;
    while (count < pieceBytes) {
        std::span<std::uint8_t> part(buffer.data(), std::min(buffer.size(), pieceBytes - count));
        std::size_t got = read(index * pieceBytes + count, part);
        use(std::span<const std::uint8_t>(part.data(), got));
        count += got;
        if (got < part.size()) break;
    }
    return count;
}

// The buffers of a pass's threads, `count` parts of `bytes` each (each on a cache line of its
// own), in one allocation made before the threads start. A thread that allocates nothing leaves
// the address space alone while the others run: no mapping or unmapping of its own holds up the
// other threads' page faults or interrupts the CPUs they run on (doc/performance.md). Not
// cleared: each pass writes a part before it reads it.
class ThreadsRoom {
public:
    ThreadsRoom(std::size_t count, std::size_t bytes)
        : stride_((bytes + 63) / 64 * 64), memory_(std::make_unique_for_overwrite<std::uint8_t[]>(count * stride_ + 63)) {}
    std::uint8_t* part(std::size_t index) const {
        auto start = (reinterpret_cast<std::uintptr_t>(memory_.get()) + 63) / 64 * 64;
        return reinterpret_cast<std::uint8_t*>(start) + index * stride_;
    }

private:
    std::size_t stride_;
    std::unique_ptr<std::uint8_t[]> memory_;
};

}  // namespace huffcrypt
