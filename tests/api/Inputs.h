#pragma once

// The inputs every API test runs on, the ways their bytes are split into pieces, and the key and
// IV they are encoded under. Standard types and the public types only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <huffcrypt/types.hpp>

namespace huffcrypt::testing {

using Bytes = std::vector<std::uint8_t>;

struct NamedInput {
    std::string name;  // a GoogleTest parameter name
    Bytes bytes;
};

// Empty, one byte, one value repeated, all 256 values, English text, seeded random bytes,
// Fibonacci counts (codes of up to 25 bits) and 3 MB of all of these mixed: the same bytes on
// every run and machine.
const std::vector<NamedInput>& apiInputs();

// The seed of the random bytes and of the random splits, printed by the tests that use them.
inline constexpr std::uint32_t kInputSeed = 20240611;

// A way to cut a stream into pieces: all of it at once, pieces of one size, or seeded random
// sizes from 0 to twice pieceBytes (empty pieces included).
struct Split {
    const char* name;
    std::size_t pieceBytes;  // 0: the whole stream as one piece
    bool random = false;
};

inline constexpr Split kSplits[] = {
    {"whole", 0},
    {"1-byte pieces", 1},
    {"3-byte pieces", 3},
    {"4093-byte pieces", 4093},
    {"random pieces of 0 to 2 KiB", 1024, true},
};

// The pieces of bytes under split, in order; joined, they are bytes.
std::vector<std::span<const std::uint8_t>> piecesOf(std::span<const std::uint8_t> bytes, const Split& split);

// The key and IV the tests encode under, another key, another IV.
inline constexpr CipherSettings kSettings{{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344, 0xa4093822, 0x299f31d0,
                                           0x082efa98, 0xec4e6c89},
                                          {0x452821e6, 0x38d01377}};
inline constexpr CipherSettings kOtherKey{{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344, 0xa4093822, 0x299f31d0,
                                           0x082efa98, 0xec4e6c88},
                                          {0x452821e6, 0x38d01377}};
inline constexpr CipherSettings kOtherIv{kSettings.key, {0x452821e6, 0x38d01376}};

// The input of that name in apiInputs(). @throws std::logic_error for a name it does not have.
const Bytes& inputNamed(const std::string& name);

// A reader of input at any offset, as the threaded passes take one.
std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)> readerOf(const Bytes& input);

// The two words of a line of a version 2 counts file, read from its text ("iv 5d0e7a21
// c93b4f86", "salt ..."); zeros where it has no such line.
WordPair countsFileWords(const std::string& countsFile, const std::string& line);

// GoogleTest prints an input by its name, not its bytes.
inline void PrintTo(const NamedInput& input, std::ostream* out) { *out << input.name; }

// Every byte value's count, by a plain loop.
ByteCounts countEach(std::span<const std::uint8_t> bytes);

}  // namespace huffcrypt::testing
