#pragma once

#include <cstdint>

#include "huffman/HuffmanTypes.h"

namespace huffcrypt::testing {

// Fibonacci counts over symbols 0..k-1 give a tree of codes of 1 to k - 1 bits, the longest a
// tree of these counts allows (89 bits at 90 symbols, the limit of 64-bit counts).
inline FrequencyTable fibonacciCounts(int symbolCount) {
    FrequencyTable counts;
    std::int64_t previous = 1, current = 1;
    for (int symbol = 0; symbol < symbolCount; ++symbol) {
        counts[symbol] = previous;
        std::int64_t sum = previous + current;
        previous = current;
        current = sum;
    }
    return counts;
}

}  // namespace huffcrypt::testing
