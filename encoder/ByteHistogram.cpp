#include "encoder/ByteHistogram.h"

#include <algorithm>

namespace huffcrypt {

void ByteHistogram::add(std::span<const std::uint8_t> bytes) {
    // Four tables: a run of one byte value would otherwise wait on the same counter every byte.
    constexpr std::size_t kPiece = std::size_t{1} << 30;  // keeps the 32-bit partial counts exact
    while (!bytes.empty()) {
        std::span<const std::uint8_t> piece = bytes.first(std::min(bytes.size(), kPiece));
        std::array<std::array<std::uint32_t, 256>, 4> partial{};
        std::size_t i = 0;
        for (; i + 4 <= piece.size(); i += 4) {
            ++partial[0][piece[i]];
            ++partial[1][piece[i + 1]];
            ++partial[2][piece[i + 2]];
            ++partial[3][piece[i + 3]];
        }
        for (; i < piece.size(); ++i) ++partial[0][piece[i]];
        for (std::size_t value = 0; value < 256; ++value) {
            counts_[value] += std::uint64_t{partial[0][value]} + partial[1][value] + partial[2][value] + partial[3][value];
        }
        total_ += piece.size();
        bytes = bytes.subspan(piece.size());
    }
}

FrequencyTable ByteHistogram::table() const {
    FrequencyTable frequencies;
    for (std::size_t value = 0; value < 256; ++value) {
        if (counts_[value] != 0) frequencies[static_cast<std::int32_t>(value)] = static_cast<std::int64_t>(counts_[value]);
    }
    return frequencies;
}

}  // namespace huffcrypt
