#pragma once

// The authenticated counts file, version 2: six lines, LF endings, lowercase hex, in this order
// and nothing else:
//
//     huffcrypt-counts 2
//     iv 5d0e7a21 c93b4f86
//     salt 8b34d1f0 0c9e6a72
//     key-check 0123456789abcdef
//     counts <4096 hex digits>
//     tag 00112233445566778899aabbccddeeff
//
// iv and salt: word 0 then word 1, 8 digits each. key-check: the auxiliary stream's words 8 and
// 9, 8 digits each. counts: the 256 counts (byte value 0 first) as 64-bit little-endian numbers,
// 2048 bytes, read as 512 little-endian words XORed with the auxiliary stream's counts
// keystream, written as the 2048 bytes in order. tag: the 16 bytes of the Poly1305 tag over the
// file's bytes before the tag line and OUTPUT, in order.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/CountsFile.h"

namespace huffcrypt {

struct AuthenticatedCounts {
    std::array<std::uint32_t, 2> iv{};
    std::array<std::uint32_t, 2> salt{};
    std::array<std::uint32_t, 2> keyCheck{};
    std::array<std::uint8_t, 2048> encryptedCounts{};
    std::array<std::uint8_t, 16> tag{};
};

inline constexpr std::string_view kCountsHeaderV2 = "huffcrypt-counts 2";

// The file's bytes before the tag line: what the tag authenticates beside OUTPUT.
std::string authenticatedPart(const AuthenticatedCounts& file);

// The whole file's text.
std::string countsTextV2(const AuthenticatedCounts& file);

// @throws std::runtime_error "NAME: line N: reason" for any text countsTextV2 would not make.
AuthenticatedCounts parseCountsV2(std::string_view text, const std::string& name);

// The counts as the 2048 bytes the file holds, encrypted with 512 keystream words, and back.
std::array<std::uint8_t, 2048> encryptCounts(const ByteCounts& counts, const std::array<std::uint32_t, 512>& keystream);
ByteCounts decryptCounts(const std::array<std::uint8_t, 2048>& encrypted, const std::array<std::uint32_t, 512>& keystream);

}  // namespace huffcrypt
