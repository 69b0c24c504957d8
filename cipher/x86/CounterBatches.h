#pragma once

// The counter system for the vector kernels. It does not depend on the state words, so it is run
// ahead of them: a batch of blocks' counters is written to a small table while the blocks of the
// batch before are drawn, and each block loads its counters from there as one vector.
//
// What this replaced, measured on an Intel Xeon VM (keystream_bench and a loop of the kernels
// side by side): counters advanced in the block loop itself were kept by GCC in a vector register
// and moved to the scalar side and back every block, a chain of about 20 cycles that set the
// pace (AVX2 kernel 1.8 GB/s, 2.3-2.5 GB/s with this). A whole table of 64 blocks drawn before
// its blocks was slower still: the out-of-order window could not reach the next table's scalar
// work past 64 blocks of vector work. A table drawn just before its blocks are loaded made each
// 32-byte load wait for four 8-byte stores to reach the cache, as a load that spans several
// stores cannot take its data from them; one batch ahead, the stores have reached it.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cipher/RabbitKernel.h"
#include "common/SecureZero.h"

namespace huffcrypt {

using CounterRow = std::uint64_t[4];  // the limbs one block adds to the state words

// Two steps of the counter system, each step's counters stored as a row. In assembly so that the
// carry stays in the flags from one step to the next and each row is four scalar stores: GCC built
// the rows in vector registers, through several shuffles a row.
__attribute__((always_inline)) inline void advanceCountersTwice(std::uint64_t& c0, std::uint64_t& c1, std::uint64_t& c2,
                                                                std::uint64_t& c3, std::uint64_t& carry, CounterRow* rows) {
    asm("bt $0, %[carry]\n\t"
        "adc %[k0], %[c0]\n\t"
        "adc %[k1], %[c1]\n\t"
        "adc %[k2], %[c2]\n\t"
        "adc %[k3], %[c3]\n\t"
        "mov %[c0], (%[rows])\n\t"
        "mov %[c1], 8(%[rows])\n\t"
        "mov %[c2], 16(%[rows])\n\t"
        "mov %[c3], 24(%[rows])\n\t"
        "adc %[k0], %[c0]\n\t"
        "adc %[k1], %[c1]\n\t"
        "adc %[k2], %[c2]\n\t"
        "adc %[k3], %[c3]\n\t"
        "mov %[c0], 32(%[rows])\n\t"
        "mov %[c1], 40(%[rows])\n\t"
        "mov %[c2], 48(%[rows])\n\t"
        "mov %[c3], 56(%[rows])\n\t"
        "setc %b[carry]"  // carry is 0 or 1, so its other bits are already clear
        : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), [c3] "+r"(c3), [carry] "+r"(carry)
        : [k0] "r"(kLimbConstants[0]), [k1] "r"(kLimbConstants[1]), [k2] "r"(kLimbConstants[2]),
          [k3] "r"(kLimbConstants[3]), [rows] "r"(rows)
        : "cc", "memory");
}

// Brings the cache line at `at` to this core, ready to be written (PREFETCHW, which processors
// without it take as a NOP).
__attribute__((always_inline)) inline void prefetchForWriting(const std::uint32_t* at) {
    asm volatile("prefetchw %0" : : "m"(*at));
}

// Runs the counter system for blockCount blocks, a batch ahead, and calls
// blocks(rows, count, words) for each batch in order: rows[b] are the counters of the batch's
// block b, words the batch's first word. Leaves the counters, the ones before the latest step
// and the carry in state; what the kernel does with the state words is its own.
template <class Blocks>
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
        for (; b + 2 <= count; b += 2) advanceCountersTwice(c0, c1, c2, c3, carry, batch + b);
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
        // the loads came too late, from memory or another core's cache (16 MiB from memory:
        // 2.0 GB/s without, 2.7-2.9 with; 1 MiB in the cache: the same either way).
        if (block + kPrefetchBlocks + kBatch <= blockCount) {
            prefetchForWriting(words + 4 * (block + kPrefetchBlocks));
            prefetchForWriting(words + 4 * (block + kPrefetchBlocks) + 16);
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
