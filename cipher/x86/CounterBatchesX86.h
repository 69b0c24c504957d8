#pragma once

// The counter batches' machine steps on x86-64 (cipher/CounterBatches.h), in assembly.

#include <cstdint>

#include "cipher/CounterBatches.h"

namespace huffcrypt::x86 {

struct CounterSteps {
    // Two steps of the counter system, each step's counters stored as a row. In assembly so that
    // the carry stays in the flags from one step to the next and each row is four scalar stores:
    // GCC built the rows in vector registers, through several shuffles a row.
    __attribute__((always_inline)) static void advanceTwice(std::uint64_t& c0, std::uint64_t& c1, std::uint64_t& c2,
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

    // PREFETCHW, which processors without it take as a NOP.
    __attribute__((always_inline)) static void prefetchForWriting(const std::uint32_t* at) {
        asm volatile("prefetchw %0" : : "m"(*at));
    }
};

}  // namespace huffcrypt::x86
