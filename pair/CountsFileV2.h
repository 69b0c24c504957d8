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
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cipher/AuxiliaryStream.h"
#include "cipher/Poly1305.h"
#include "pair/CountsFile.h"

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

// A file for counts under the auxiliary stream of its salt, all but the tag: the IV of the data,
// the salt, the key check and the encrypted counts.
AuthenticatedCounts sealedCounts(const AuxiliaryStream& stream, const std::array<std::uint32_t, 2>& iv,
                                 const std::array<std::uint32_t, 2>& salt, const ByteCounts& counts);

// The tag of a pair, as OUTPUT's bytes stream past: Poly1305 under the auxiliary stream's
// one-time key over P || pad16(P) || OUTPUT || pad16(OUTPUT) || le64(length of P) ||
// le64(length of OUTPUT), P being the file's bytes before the tag line (the layout of RFC 8439's
// AEAD construction).
class PairTag {
public:
    // @pre stream outlives the tag.
    PairTag(const AuxiliaryStream& stream, std::string_view authenticated);

    // OUTPUT's next bytes.
    void add(std::span<const std::uint8_t> output);

    // All of OUTPUT at once, tagged apart (on threads, say): the Poly1305 partial value under
    // key() of its whole 16-byte blocks, the accumulator started at zero, then the bytes after
    // them (fewer than 16). @pre nothing added before, and add is not called after (else
    // std::logic_error).
    void addTaggedApart(const Poly1305Partial& wholeBlocks, std::span<const std::uint8_t> tail);

    // The one-time key the tag is taken under.
    Poly1305Key key() const { return key_; }

    // The tag over every byte added. @pre called once.
    Poly1305Tag finish();

private:
    void pad(std::uint64_t length);

    Poly1305Key key_;  // the stream's
    Poly1305 mac_;
    std::uint64_t authenticatedBytes_;
    std::uint64_t outputBytes_ = 0;
    std::optional<Poly1305Tag> taggedApart_;  // the tag, once addTaggedApart has given the whole
};

}  // namespace huffcrypt
