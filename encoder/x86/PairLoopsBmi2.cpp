// The pair loops again with BMI2's flag-free shifts, which the variable shifts of the accumulator
// otherwise cost three times over, and MOVBE's byte-swapping store (stages_bench, encode rows).

#include "encoder/PairLoops.h"

namespace huffcrypt::pairs {

namespace {

template <std::uint32_t Group>
__attribute__((target("bmi2,movbe"))) std::size_t pairsBmi2(const std::uint32_t* pairTable, const PackedCodeTable& codes,
                                                      std::span<const std::uint8_t> bytes, std::uint8_t* out,
                                                      WriterState& state) {
    return pairsBody<Group>(pairTable, codes, bytes, out, state);
}

template <std::uint32_t Group>
struct Bmi2Loop {
    static constexpr PairsLoop function = pairsBmi2<Group>;
};

}  // namespace

const PairLoopSet& bmi2Loops() {
    static constexpr auto loops = loopTable<Bmi2Loop>(kGroupSizes);
    return loops;
}

}  // namespace huffcrypt::pairs
