#pragma once

// The counter system for the vector kernels. It does not depend on the state words, so it is run
// ahead of them: a batch of blocks' counters is written to a small table while the blocks of the
// batch before are drawn, and each block loads its counters from there as one vector. One batch
// ahead keeps the counters off the state words' chain (doc/performance.md).
//
// The schedule is the same on every CPU; the two machine steps come from the kernel's CPU, as a
// Steps type (the x86-64 one: cipher/x86/CounterBatchesX86.h) with
//   static void advanceTwice(std::uint64_t& c0, ..., std::uint64_t& c3, std::uint64_t& carry,
//                            CounterRow* rows)
//     two steps of the counter system (advanceCounters), each step's counters stored as a row;
//   static void prefetchForWriting(const std::uint32_t* at)
//     the cache line at `at` brought to this core, ready to be written.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cipher/RabbitKernel.h"
#include "common/SecureZero.h"

namespace huffcrypt {

using CounterRow = std::uint64_t[4];  // the limbs one block adds to the state words

// Runs the counter system for blockCount blocks, a batch ahead, and calls
// blocks(rows, count, words) for each batch in order: rows[b] are the counters of the batch's
// block b, words the batch's first word. Leaves the counters, the ones before the latest step
// and the carry in state; what the kernel does with the state words is its own.
template <class Steps, class Blocks>
__attribute__((always_inline)) inline void forEachCounterBatch(KernelState& state, std::uint32_t* words,
                                                               std::size_t blockCount, Blocks& blocks) {
    constexpr std::size_t kBatch = 8;
    constexpr std::size_t kPrefetchBlocks = 64;
    if (blockCount == 0) return;
    std::uint64_t c0 = state.counter[0], c1 = state.counter[1], c2 = state.counter[2], c3 = state.counter[3];
    std::uint64_t carry = state.carry;
    alignas(32) CounterRow rows[2][kBatch];
    std::uint64_t before[4] = {c0, c1, c2, c3};
    auto draw = [&](CounterRow* batch, std::size_t count) {
        std::size_t b = 0;
        for (; b + 2 <= count; b += 2) Steps::advanceTwice(c0, c1, c2, c3, carry, batch + b);
        if (b < count) {
            advanceCounters(c0, c1, c2, c3, carry);
            batch[b][0] = c0, batch[b][1] = c1, batch[b][2] = c2, batch[b][3] = c3;
        }
    };

    std::size_t batchSize = std::min(kBatch, blockCount);
    draw(rows[0], batchSize);
    for (std::size_t block = 0, k = 0;; ++k) {
        CounterRow* batch = rows[k % 2];
        std::size_t nextSize = std::min(kBatch, blockCount - block - batchSize);
        if (nextSize > 0) {
            std::copy_n(batch[batchSize - 1], 4, before);
            draw(rows[(k + 1) % 2], nextSize);
        } else if (batchSize >= 2) {
            std::copy_n(batch[batchSize - 2], 4, before);
        }
        // Each batch asks for the words 64 blocks ahead (two cache lines): left to the hardware,
        // the loads came too late, from memory or another core's cache (doc/performance.md).
        if (block + kPrefetchBlocks + kBatch <= blockCount) {
            Steps::prefetchForWriting(words + 4 * (block + kPrefetchBlocks));
            Steps::prefetchForWriting(words + 4 * (block + kPrefetchBlocks) + 16);
        }
        blocks(batch, batchSize, words + 4 * block);
        if (nextSize == 0) break;
        block += batchSize;
        batchSize = nextSize;
    }

    std::copy_n(before, 4, state.previousCounter.begin());
    state.counter = {c0, c1, c2, c3};
    state.carry = carry;
    secureZero(rows, sizeof rows);
    secureZero(before, sizeof before);
}

}  // namespace huffcrypt
