/*
 * Turns each code string into integers indexed by byte value.
 */
#include "huffman/PackedCodeTable.h"

#include <cassert>

namespace huffcrypt {

PackedCodeTable::PackedCodeTable(const CodeTable& codes) {
    entries_.fill(kNoCodeFlag);
    for (const auto& [symbol, code] : codes) {
        assert(symbol >= 0 && symbol <= 255 && code.size() <= 32 * kMaxPieces);
        auto byte = static_cast<std::size_t>(symbol);
        auto codeLength = static_cast<std::uint32_t>(code.size());
        // Overwriting the entry clears the no-code flag, even when the length is 0.
        entries_[byte] = codeLength;
        if (codeLength > maxLength_) maxLength_ = codeLength;
        for (std::uint32_t position = 0; position < codeLength; ++position) {
            std::uint32_t& target = pieces_[byte][position / 32];
            // Shifting left keeps the earliest bit highest: 101 grows as 1, 2, 5.
            target = (target << 1) | (code[position] == '1' ? 1U : 0U);
        }
        bits_[byte] = pieces_[byte][0];
    }
}

}  // namespace huffcrypt
