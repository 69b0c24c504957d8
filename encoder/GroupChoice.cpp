#include "encoder/GroupChoice.h"

#include <algorithm>
#include <array>

#include "encoder/PairLoops.h"

namespace huffcrypt {

namespace {

using pairs::kGroupBits;
using pairs::kMaxGroup;
using pairs::kMaxPairBits;
using pairs::kOverlongLength;

// For every group of 1 to kMaxGroup pairs, the share of the groups that are too long for one
// store, for bytes drawn independently with the given shares of the pair lengths (pairs the
// table does not hold count as too long). shares[g - 1] is that of groups of g pairs.
std::array<double, kMaxGroup> overlongShares(const std::array<double, kOverlongLength + 1>& pairShare) {
    std::array<std::uint32_t, kOverlongLength + 1> lengths;  // the pair lengths that occur
    std::size_t lengthCount = 0;
    for (std::uint32_t b = 0; b <= kOverlongLength; ++b) {
        if (pairShare[b] != 0) lengths[lengthCount++] = b;
    }
    // sums[s]: the share of groups of the pairs so far whose length is s (kOverlongLength: longer).
    std::array<double, kOverlongLength + 1> sums{};
    sums[0] = 1;
    std::array<double, kMaxGroup> shares{};
    for (std::uint32_t g = 0; g < kMaxGroup; ++g) {
        std::array<double, kOverlongLength + 1> next{};
        for (std::uint32_t a = 0; a <= kOverlongLength; ++a) {
            if (sums[a] == 0) continue;
            for (std::size_t i = 0; i < lengthCount; ++i) {
                std::uint32_t b = lengths[i];
                next[std::min(a + b, kOverlongLength)] += sums[a] * pairShare[b];
            }
        }
        sums = next;
        shares[g] = sums[kOverlongLength];
    }
    return shares;
}

}  // namespace

std::uint32_t chooseGroup(const PackedCodeTable& codes, std::span<const std::uint64_t> counts) {
    std::uint32_t longestPair = std::min(2 * codes.maxLength(), kOverlongLength);
    double total = 0;
    for (std::uint64_t count : counts) total += static_cast<double>(count);
    if (counts.size() != 256 || total == 0) return std::clamp<std::uint32_t>(kGroupBits / longestPair, 1, kMaxGroup);

    std::array<double, kOverlongLength + 1> lengthShare{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        std::uint32_t length = std::min(codes.length(static_cast<std::uint8_t>(byte)), kOverlongLength);
        lengthShare[length] += static_cast<double>(counts[byte]) / total;
    }
    std::array<double, kOverlongLength + 1> pairShare{};
    for (std::uint32_t a = 0; a <= kOverlongLength; ++a) {
        if (lengthShare[a] == 0) continue;
        for (std::uint32_t b = 0; b <= kOverlongLength; ++b) {
            std::uint32_t length = a + b > kMaxPairBits ? kOverlongLength : a + b;
            pairShare[length] += lengthShare[a] * lengthShare[b];
        }
    }
    // Rough costs in instructions: a store 8, a pair 6, a group too long for a store (a
    // mispredicted branch, then pair by pair) 80 and 10 a pair.
    std::array<double, kMaxGroup> overlong = overlongShares(pairShare);
    std::uint32_t best = 1;
    double bestCost = 0;
    for (std::uint32_t group = 1; group <= kMaxGroup; ++group) {
        double cost = (8 + 6 * group + (80 + 10 * group) * overlong[group - 1]) / group;
        if (group == 1 || cost < bestCost) {
            best = group;
            bestCost = cost;
        }
    }
    return best;
}

std::uint32_t GroupController::next(std::uint32_t group, std::uint64_t groups, std::uint64_t overlongGroups) {
    // Long codes cluster in real input (capitals, digits, a stretch of binary in text), so more
    // groups can be too long than the byte counts foretell. Beyond 1 in 25 a smaller group is
    // cheaper; below 1 in 125 a larger one (which makes about five times as many) may be, up to
    // the size picked from the counts.
    constexpr std::uint64_t kWindowGroups = 16384;
    groupsSeen_ += groups;
    overlongGroupsSeen_ += overlongGroups;
    if (groupsSeen_ < kWindowGroups) return group;
    if (group > 1 && 25 * overlongGroupsSeen_ > groupsSeen_) {
        --group;
    } else if (group < largestGroup_ && 125 * overlongGroupsSeen_ < groupsSeen_) {
        ++group;
    }
    groupsSeen_ = 0;
    overlongGroupsSeen_ = 0;
    return group;
}

}  // namespace huffcrypt
