#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <memory>
#include <optional>

#include "huffman/HuffmanTypes.h"
#include "huffman/PackedCodeTable.h"

namespace huffcrypt {

// Everything a CodeWriter looks up, built once per code and shared by any number of writers
// (one per loop in the tests and fuzzers). Only what the code needs is built: the pair table
// only when some code is not 8 bits long (and not for a few bytes), and in it only the pairs of
// byte values that have codes.
// The code bits of bytes with these counts (counts[v] for byte value v) under these codes; none
// when they do not fit 64 bits.
std::optional<std::uint64_t> codeBitsFor(const PackedCodeTable& codes, std::span<const std::uint64_t> counts);

// The output file's length for `bits` code bits: 4 * ceil(bits / 32).
std::uint64_t wholeWordBytes(std::uint64_t bits);

class CodeTables {
public:
    // How the writers look codes up where some code is not 8 bits long: in the pair table, or
    // byte by byte, for a few bytes (see pairsFor).
    enum class Pairs { kTable, kByteByByte };

    // counts: how often each byte value occurs in what will be encoded (256 entries), or none.
    // @pre as for PackedCodeTable.
    explicit CodeTables(const CodeTable& codes, std::span<const std::uint64_t> counts = {}, Pairs pairs = Pairs::kTable);

    // Byte by byte below 128 KiB: the pair table's 65,536 entries, written afresh, take longer
    // to make than such a few bytes take one at a time (doc/performance.md).
    static Pairs pairsFor(std::uint64_t bytes) { return bytes < 128 * 1024 ? Pairs::kByteByByte : Pairs::kTable; }

    // The codes the tables were built from.
    const PackedCodeTable& codes() const { return codes_; }

    // True when every byte value has a code of 8 bits: each byte is then replaced by byteCodes().
    bool substitute() const { return substitute_; }
    const std::array<std::uint8_t, 256>& byteCodes() const { return byteCodes_; }

    // 65,536 entries (pairs::buildPairTable) when !substitute(), some code has bits and the pairs
    // are looked up in a table; else null, and the writers go byte by byte.
    const std::uint32_t* pairTable() const { return pairTable_.get(); }

    // The pairs per store picked from the counts (chooseGroup).
    std::uint32_t group() const { return group_; }

    // The output file's length for the counts: 4 * ceil(N / 32) for N code bits; 0 without counts
    // or when N does not fit 64 bits.
    std::uint64_t outputBytes() const { return outputBytes_; }

private:
    PackedCodeTable codes_;
    bool substitute_ = false;
    std::array<std::uint8_t, 256> byteCodes_{};
    std::unique_ptr<std::uint32_t[]> pairTable_;
    std::uint32_t group_ = 1;
    std::uint64_t outputBytes_ = 0;
};

}  // namespace huffcrypt
