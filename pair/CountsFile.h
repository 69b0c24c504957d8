#pragma once

// The counts file: the input's 256 byte counts, from which a decoder rebuilds the code exactly.
// Encoding writes version 2 (CountsFileV2.h), which carries them encrypted and authenticated;
// version 1, read for files made before it, carries them in the clear:
//
//     huffcrypt-counts 1
//     0a 1021
//     41 12345
//
// The first line names the format and its version; then one line per byte value that occurs, in
// increasing order: the value as two hex digits, one space, its count in decimal (1 to
// 2^63 - 1). Every line ends with a newline; nothing else is allowed, and the counts add up to at
// most 2^63 - 1. An input of no bytes has the first line only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "huffcrypt/types.hpp"

namespace huffcrypt {

// The longest counts file of either version: version 1's header and 256 lines of at most
// 2 + 1 + 19 characters and a newline (5907 bytes), with room to spare.
inline constexpr std::size_t kMaxCountsFileBytes = 8 * 1024;

// A lowercase hex digit's value, or -1 for any other character.
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "NAME: reason", or the reason alone for an empty name (the library's own messages name no file).
std::string namedReason(const std::string& name, const std::string& reason);

// What the counts add up to. @throws std::runtime_error "NAME: the counts add up to more than
// 2^63 - 1" (NAME: how messages name the file) when that is past kMaxCountsTotal.
std::uint64_t countsTotal(const ByteCounts& counts, const std::string& name);

// The file's text for these counts. @pre their sum is at most 2^63 - 1.
std::string countsText(const ByteCounts& counts);

// @throws std::runtime_error "NAME: line N: reason" (NAME: how messages name the file) for any
//         text that countsText would not have made.
ByteCounts parseCounts(std::string_view text, const std::string& name);

// The version the text's first line names: 1 or 2.
// @throws std::runtime_error "NAME: line 1: ..." when it names neither.
int countsVersion(std::string_view text, const std::string& name);

}  // namespace huffcrypt
