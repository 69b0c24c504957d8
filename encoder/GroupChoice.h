#pragma once

// How many pairs the code writer joins per store: picked from the byte counts by a cost model,
// then followed as the input goes. The output is the same at any group size; only the speed
// differs (stages_bench, encode rows). Internal to the code writer.

#include <cstdint>
#include <span>

#include "huffman/PackedCodeTable.h"

namespace huffcrypt {

// With the byte counts (256 entries, not all 0): the group that makes the loop cheapest per byte
// by a rough cost model. Without them: the most pairs that never make a group too long for a store.
// @return 1 to pairs::kMaxGroup.
std::uint32_t chooseGroup(const PackedCodeTable& codes, std::span<const std::uint64_t> counts);

// Follows how many groups turn out too long for one store: lowers the group while too many do,
// raises it again (up to the group it started from) while few do.
class GroupController {
public:
    // largestGroup: the group picked from the counts, the most it raises the group to.
    explicit GroupController(std::uint32_t largestGroup) : largestGroup_(largestGroup) {}

    // Counts groups of `group` pairs of which overlongGroups were too long. @return the group to use next.
    std::uint32_t next(std::uint32_t group, std::uint64_t groups, std::uint64_t overlongGroups);

private:
    std::uint32_t largestGroup_;
    std::uint64_t groupsSeen_ = 0;
    std::uint64_t overlongGroupsSeen_ = 0;
};

}  // namespace huffcrypt
