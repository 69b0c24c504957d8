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

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace huffcrypt {

using ByteCounts = std::array<std::uint64_t, 256>;

// The most bytes the counts of one file may add up to.
inline constexpr std::uint64_t kMaxCountsTotal = (std::uint64_t{1} << 63) - 1;

// A lowercase hex digit's value, or -1 for any other character.
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// What the counts add up to. @throws std::runtime_error "NAME: the counts add up to more than
// 2^63 - 1" (NAME: how messages name the file) when that is past kMaxCountsTotal.
std::uint64_t countsTotal(const ByteCounts& counts, const std::string& name);

// The file's text for these counts. @pre their sum is at most 2^63 - 1.
std::string countsText(const ByteCounts& counts);

// @throws std::runtime_error "NAME: line N: reason" (NAME: how messages name the file) for any
//         text that countsText would not have made.
ByteCounts parseCounts(std::string_view text, const std::string& name);

// Reads the counts file at path ("-": standard input), of either version, a regular file or a
// pipe of at most a few KiB; messages name it countsFileName(path). check, when given, sees what
// was opened before anything is read, and may throw to refuse it.
// @throws std::system_error or std::runtime_error.
std::string readCountsText(const std::string& path, const std::function<void(const struct stat&)>& check = {});

// "counts file PATH", or "counts file on standard input" for "-".
std::string countsFileName(const std::string& path);

// The version the text's first line names: 1 or 2.
// @throws std::runtime_error "NAME: line 1: ..." when it names neither.
int countsVersion(std::string_view text, const std::string& name);

}  // namespace huffcrypt
