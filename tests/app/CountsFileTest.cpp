// The counts file of version 1 as text: the counts written out and read back, and every text it
// would not write refused, naming the line and what is wrong with it.

#include "pair/CountsFile.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "huffcrypt/types.hpp"

namespace huffcrypt {
namespace {

// Both tests tie countsText and parseCounts together through exact strings, so a change to the
// format or to a message's wording shows up here. The first test fixes the one text that stands
// for given counts and parses it back to the same array. The second feeds parseCounts near misses
// of that text and compares the whole exception message, including the line number counted from 1.
TEST(CountsFileTest, TextOfTheCounts) {
    ByteCounts counts{};
    counts['A'] = 12345;
    counts[0] = 1;
    // 1 + 12345 + 9223372036854763461 = 9223372036854775807, so the largest total allowed is still
    // accepted; one more would be refused.
    counts[255] = 9223372036854763461ULL;  // the total is 2^63 - 1
    EXPECT_EQ(countsText(counts), "huffcrypt-counts 1\n00 1\n41 12345\nff 9223372036854763461\n");
    // Values without a line must come back as 0 for the arrays to be equal.
    EXPECT_EQ(parseCounts(countsText(counts), "c"), counts);
    EXPECT_EQ(countsText(ByteCounts{}), "huffcrypt-counts 1\n");
    EXPECT_EQ(parseCounts("huffcrypt-counts 1\n", "c"), ByteCounts{});
}

TEST(CountsFileTest, RefusesWhatItWouldNotWrite) {
    struct Bad {
        std::string text;
        std::string message;
    };
    const std::string form = "expected a line \"HH COUNT\": a byte value as two lowercase hex digits, one space, a "
                             "count from 1 in decimal, byte values in increasing order";
    const std::vector<Bad> cases = {
        {"", "c: line 1: empty; a counts file starts with \"huffcrypt-counts 1\""},
        {"huffcrypt-counts 2\n", "c: line 1: not a counts file of this version (the first line must be \"huffcrypt-counts 1\")"},
        {"huffcrypt-counts 10\n", "c: line 1: not a counts file of this version (the first line must be \"huffcrypt-counts 1\")"},
        {"huffcrypt-counts 1 \n", "c: line 1: not a counts file of this version (the first line must be \"huffcrypt-counts 1\")"},
        {"huffcrypt-counts 1", "c: line 1: the line does not end with a newline"},
        {"huffcrypt-counts 1\n41 5", "c: line 2: the line does not end with a newline"},
        {"huffcrypt-counts 1\n41 0\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41 07\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n4A 7\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41  7\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41 7 \n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41 -7\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n42 1\n41 1\n", "c: line 3: byte values must be in increasing order, each once"},
        {"huffcrypt-counts 1\n41 1\n41 1\n", "c: line 3: byte values must be in increasing order, each once"},
        {"huffcrypt-counts 1\n41 9223372036854775808\n", "c: line 2: the count is larger than 2^63 - 1"},
        {"huffcrypt-counts 1\n41 12345678901234567890\n", "c: line 2: the count is larger than 2^63 - 1"},
        {"huffcrypt-counts 1\n41 1234567890123456789012345678901234567890\n", "c: line 2: the count is larger than 2^63 - 1"},
        {"huffcrypt-counts 1\n41 12345678901234567890x\n", "c: line 2: " + form},
        {"huffcrypt-counts 1\n41 9223372036854775807\n42 1\n", "c: line 3: the counts add up to more than 2^63 - 1"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.text);
        try {
            parseCounts(bad.text, "c");
            // Reached only if nothing was thrown; it records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), bad.message);
        }
    }
}

}  // namespace
}  // namespace huffcrypt
