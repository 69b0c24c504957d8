#pragma once

// The decodings inside one piece of a PieceDecoder (see PieceDecoder.h): chains of lookups over
// the piece's bytes, one at a time or two side by side, and the code boundaries they note where
// one decoding is to meet another.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "decoder/DecodeTables.h"

namespace huffcrypt {

// A code boundary a decoding noted.
struct PieceBoundary {
    std::uint64_t bit;    // from where the noting began
    std::size_t symbols;  // decoded before it, in its half's symbols
};

// One decoding inside a piece: where it is, and where its symbols go.
struct LaneState {
    std::uint64_t position;
    std::uint8_t* out;
    std::size_t room;
    std::size_t produced = 0;
    bool stopped = false;  // a code did not end inside the bits there are
};

// The lookups over one piece's bytes, for any number of lanes.
class PieceLanes {
public:
    // data: the piece's bytes (then the next piece's first bytes, then 8 zero bytes), which
    // outlive this; no code may end past bit limit of them.
    PieceLanes(const DecodeTables& tables, const std::uint8_t* data, std::uint64_t limit)
        : tables_(tables), data_(data), limit_(limit) {}

    // One code at the lane's position. @return false, the lane stopped, when none ends by limit.
    bool decodeOne(LaneState& lane) const {
        std::uint8_t symbol = 0;
        std::uint32_t length = tables_.decodeOne(data_, lane.position, limit_ - lane.position, symbol);
        lane.stopped = length == 0;
        if (lane.stopped) return false;
        lane.out[lane.produced++] = symbol;
        lane.position += length;
        return true;
    }

    // Every boundary from the lane's position until `until` (and the first one at or past it),
    // taken from `origin`, into `into`.
    void note(LaneState& lane, std::uint64_t origin, std::uint64_t until, std::vector<PieceBoundary>& into) const {
        into.clear();
        for (;;) {
            into.push_back({lane.position - origin, lane.produced});
            if (lane.stopped || lane.position >= until || lane.position >= limit_ || !decodeOne(lane)) return;
        }
    }

    // One chain of lookups up to `to`.
    void run(LaneState& lane, std::uint64_t to) const {
        while (!lane.stopped && lane.position < to) {
            if (tables_.everyCodeIsAByte() && lane.position % 8 == 0) {
                // Each whole byte up to `to` is replaced.
                std::size_t count = static_cast<std::size_t>((to - lane.position) / 8);
                tables_.replaceBytes(data_ + lane.position / 8, count, lane.out + lane.produced);
                lane.produced += count;
                lane.position += 8 * std::uint64_t{count};
            }
            if (lane.position + kStep <= to) {
                lane.position = tables_.decodeShortCodes(data_, lane.position, to - kStep, lane.out, lane.produced,
                                                         lane.room);
            }
            if (lane.position < to) decodeOne(lane);
        }
    }

    // Two chains side by side, a up to toA and b up to toB.
    void runTwo(LaneState& a, std::uint64_t toA, LaneState& b, std::uint64_t toB) const {
        while (!tables_.everyCodeIsAByte() && !a.stopped && !b.stopped && a.position + kStep <= toA &&
               b.position + kStep <= toB) {
            DecodeTables::Lane laneA{a.position, toA - kStep, a.out, a.produced, a.room};
            DecodeTables::Lane laneB{b.position, toB - kStep, b.out, b.produced, b.room};
            tables_.decodeShortCodesTwo(data_, laneA, laneB);
            a.position = laneA.position;
            a.produced = laneA.produced;
            b.position = laneB.position;
            b.produced = laneB.produced;
            // A code longer than a lookup stopped them: taken the careful way, and on together.
            bool taken = false;
            if (a.position + kStep <= toA && tables_.longCodeAt(data_, a.position)) taken = decodeOne(a);
            if (b.position + kStep <= toB && tables_.longCodeAt(data_, b.position)) taken = decodeOne(b) || taken;
            if (!taken) break;
        }
        run(a, toA);
        run(b, toB);
    }

private:
    static constexpr std::uint64_t kStep = DecodeTables::kStepBits;

    const DecodeTables& tables_;
    const std::uint8_t* data_;
    std::uint64_t limit_;
};

// Where two decodings first meet: the indexes in each of the first boundary both noted.
// @pre both lists go up.
inline std::optional<std::pair<std::size_t, std::size_t>> firstMeeting(const std::vector<PieceBoundary>& reach,
                                                                       const std::vector<PieceBoundary>& head) {
    std::size_t r = 0, h = 0;
    while (r < reach.size() && h < head.size()) {
        if (reach[r].bit == head[h].bit) return std::pair(r, h);
        if (reach[r].bit < head[h].bit) {
            ++r;
        } else {
            ++h;
        }
    }
    return std::nullopt;
}

}  // namespace huffcrypt
