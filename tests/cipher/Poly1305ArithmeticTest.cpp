// Poly1305's arithmetic modulo p = 2^130 - 5 in the fast path's forms: the full reduction to the
// least value, and multiplication in 26-bit limbs.

#include "cipher/Poly1305Kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace huffcrypt {
namespace {

// Values modulo p = 2^130 - 5 in the fast path's forms, written as h = h0 + h1 2^64 + h2 2^128.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// The expected words are the low 128 bits of the least value, least significant word first. Bits
// 128 and 129 take part in the reduction but do not appear in the result: p - 1 has h2 = 3, and
// its row shows only the four lower words.
TEST(Poly1305ArithmeticTest, ReduceFullyGivesTheLeastValue) {
    struct Case {
        std::array<std::uint64_t, 3> h;
        std::array<std::uint32_t, 4> expected;
    };
    // The rows sit on both sides of p and of 2p, where a single subtraction of p stops being
    // enough: 2^131 - 1 is 2p + 9, so it must give 9. The last row is already below p and must
    // keep its value: h1 = 2 lands in word 2, and h2 = 1 drops out as bit 128.
    const std::vector<Case> cases = {
        {{0, 0, 0}, {0, 0, 0, 0}},
        {{kAllOnes - 5, kAllOnes, 3}, {0xFFFFFFFA, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},  // p - 1
        {{kAllOnes - 4, kAllOnes, 3}, {0, 0, 0, 0}},                                       // p
        {{kAllOnes, kAllOnes, 3}, {4, 0, 0, 0}},                                           // 2^130 - 1
        {{0, 0, 4}, {5, 0, 0, 0}},                                                         // 2^130
        {{6, 0, 4}, {11, 0, 0, 0}},                                                        // 2^130 + 6
        {{kAllOnes, kAllOnes, 7}, {9, 0, 0, 0}},                                           // 2^131 - 1
        {{0, 0, 8}, {10, 0, 0, 0}},                                                        // 2^131
        {{1, 2, 1}, {1, 0, 2, 0}},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(poly1305Detail::reduceFully(testCase.h), testCase.expected)
            << testCase.h[0] << " " << testCase.h[1] << " " << testCase.h[2];
    }
}

TEST(Poly1305ArithmeticTest, MultiplyModPInTwentySixBitLimbs) {
    using poly1305Detail::fromLimbs26;
    using poly1305Detail::toLimbs26;
    struct Case {
        std::array<std::uint64_t, 3> a, b;
        std::array<std::uint32_t, 4> expected;
    };
    // Each row picks a product that wraps past 2^130, where 2^130 counts as 5: 2^129 * 2 gives 5,
    // and 2^130 * 7 gives 35.
    const std::vector<Case> cases = {
        {{kAllOnes - 5, kAllOnes, 3}, {kAllOnes - 5, kAllOnes, 3}, {1, 0, 0, 0}},  // (-1)(-1)
        {{0, 0, 2}, {2, 0, 0}, {5, 0, 0, 0}},                                      // 2^129 * 2
        {{0, 1, 0}, {0, 1, 0}, {0, 0, 0, 0}},                                      // 2^64 2^64 = 2^128
        // 2^128 2^128 = 2^126 2^130 = 5 2^126 = 2^128 + 2^126, whose low 128 bits are 2^126.
        {{0, 0, 1}, {0, 0, 1}, {0, 0, 0, 0x40000000}},
        {{3, 0, 0}, {kAllOnes - 4, kAllOnes, 3}, {0, 0, 0, 0}},                    // 3 p
        {{0, 0, 4}, {7, 0, 0}, {35, 0, 0, 0}},                                     // 2^130 * 7
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& testCase = cases[i];
        // The product is reduced before comparing because a multiplication in limbs may leave any
        // value congruent to the result, not necessarily the least one.
        auto product = fromLimbs26(poly1305Detail::multiplyModP(toLimbs26(testCase.a), toLimbs26(testCase.b)));
        EXPECT_EQ(poly1305Detail::reduceFully(product), testCase.expected) << "case " << i;
        // Converting to limbs and back must keep the residue. Both sides are reduced, so the round
        // trip may return another form of the same value, as it may for 2^130, which is one more
        // than five 26-bit limbs can hold.
        EXPECT_EQ(poly1305Detail::reduceFully(fromLimbs26(toLimbs26(testCase.a))), poly1305Detail::reduceFully(testCase.a))
            << "case " << i;
    }
}

}  // namespace
}  // namespace huffcrypt
