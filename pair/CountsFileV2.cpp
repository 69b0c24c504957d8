/*
 * Writes and reads the six-line version 2 counts file, encrypts and decrypts the counts in it, and
 * computes the tag that binds the file to OUTPUT. On the writing side sealedCounts fills all
 * fields but the tag, authenticatedPart gives the text a PairTag starts from, OUTPUT's bytes
 * follow, and countsTextV2 needs the finished tag in its field. On the reading side parseCountsV2
 * checks form only: it compares neither key check nor tag and leaves the counts encrypted.
 */
#include "pair/CountsFileV2.h"

#include <algorithm>
#include <stdexcept>

#include "common/ByteOrder.h"

namespace huffcrypt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& text, const std::uint8_t* bytes, std::size_t count) {
    std::size_t at = text.size();
    text.resize(at + 2 * count);
    char* digits = text.data() + at;
    for (std::size_t i = 0; i < count; ++i) {
        digits[2 * i] = kHex[bytes[i] >> 4];
        digits[2 * i + 1] = kHex[bytes[i] & 15];
    }
}

// Writes the most significant digit first, as shift runs from 28 down to 0; readWord matches this
// by loading the four bytes as big-endian.
void appendWord(std::string& text, std::uint32_t word) {
    for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(word >> shift) & 15];
}

// Lowercase hex digits, two a byte. @return false unless text is exactly that.
bool readHexBytes(std::string_view text, std::uint8_t* bytes, std::size_t count) {
    if (text.size() != 2 * count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool readWord(std::string_view text, std::uint32_t& word) {
    std::uint8_t bytes[4];
    if (!readHexBytes(text, bytes, 4)) return false;
    word = loadBigEndian32(bytes);
    return true;
}

// XORs 512 little-endian words of the bytes with the keystream.
void applyKeystream(std::array<std::uint8_t, 2048>& bytes, const std::array<std::uint32_t, 512>& keystream) {
    // XOR undoes itself, so this one pass serves both encryptCounts and decryptCounts. Loading and
    // storing as little-endian keeps the file's bytes the same on any host.
    for (std::size_t word = 0; word < keystream.size(); ++word) {
        std::uint8_t* at = &bytes[4 * word];
        storeLittleEndian32(at, loadLittleEndian32(at) ^ keystream[word]);
    }
}

}  // namespace

std::string authenticatedPart(const AuthenticatedCounts& file) {
    std::string text(kCountsHeaderV2);
    // The finished text is 4194 bytes, 4096 of them the digits of the counts, so it fits without
    // growing again.
    text.reserve(4200);
    text += "\niv ";
    appendWord(text, file.iv[0]);
    text += ' ';
    appendWord(text, file.iv[1]);
    text += "\nsalt ";
    appendWord(text, file.salt[0]);
    text += ' ';
    appendWord(text, file.salt[1]);
    text += "\nkey-check ";
    appendWord(text, file.keyCheck[0]);
    appendWord(text, file.keyCheck[1]);
    text += "\ncounts ";
    appendHex(text, file.encryptedCounts.data(), file.encryptedCounts.size());
    text += '\n';
    return text;
}

std::string countsTextV2(const AuthenticatedCounts& file) {
    // Building on authenticatedPart keeps the bytes written before the tag line identical to the
    // bytes the tag covers.
    std::string text = authenticatedPart(file);
    text += "tag ";
    appendHex(text, file.tag.data(), file.tag.size());
    text += '\n';
    return text;
}

AuthenticatedCounts parseCountsV2(std::string_view text, const std::string& name) {
    AuthenticatedCounts file;
    auto fail = [&](std::size_t line, const std::string& reason) -> std::runtime_error {
        return std::runtime_error(namedReason(name, "line " + std::to_string(line) + ": " + reason));
    };
    // Each line: its name, one space, then fields of a fixed form; the reason names the form.
    struct Line {
        std::string_view label;
        const char* form;
    };
    // A line's index here also selects its case in the switch below, so the table and the cases
    // must keep the same order.
    static constexpr Line kLines[] = {
        {"", "the first line must be \"huffcrypt-counts 2\""},
        {"iv ", "expected \"iv\" and two words of 8 lowercase hex digits"},
        {"salt ", "expected \"salt\" and two words of 8 lowercase hex digits"},
        {"key-check ", "expected \"key-check\" and 16 lowercase hex digits"},
        {"counts ", "expected \"counts\" and 4096 lowercase hex digits"},
        {"tag ", "expected \"tag\" and 32 lowercase hex digits"},
    };
    for (std::size_t index = 0; index < std::size(kLines); ++index) {
        const std::size_t lineNumber = index + 1;
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            throw fail(lineNumber, text.empty() ? "missing; a version 2 counts file has six lines"
                                                : "the line does not end with a newline");
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (index == 0) {
            if (line != kCountsHeaderV2) throw fail(lineNumber, kLines[index].form);
            continue;
        }
        if (!line.starts_with(kLines[index].label)) throw fail(lineNumber, kLines[index].form);
        std::string_view fields = line.substr(kLines[index].label.size());
        bool good = false;
        switch (index) {
            case 1:
            case 2: {
                auto& words = index == 1 ? file.iv : file.salt;
                // Eight digits, a space and eight digits make 17 characters. The size is tested
                // first, so fields[8] is in range when it is read.
                good = fields.size() == 17 && fields[8] == ' ' && readWord(fields.substr(0, 8), words[0]) &&
                       readWord(fields.substr(9), words[1]);
                break;
            }
            case 3:
                good = fields.size() == 16 && readWord(fields.substr(0, 8), file.keyCheck[0]) &&
                       readWord(fields.substr(8), file.keyCheck[1]);
                break;
            case 4:
                good = readHexBytes(fields, file.encryptedCounts.data(), file.encryptedCounts.size());
                break;
            case 5:
                good = readHexBytes(fields, file.tag.data(), file.tag.size());
                break;
        }
        if (!good) throw fail(lineNumber, kLines[index].form);
    }
    if (!text.empty()) throw fail(std::size(kLines) + 1, "nothing may follow the tag line");
    return file;
}

std::array<std::uint8_t, 2048> encryptCounts(const ByteCounts& counts, const std::array<std::uint32_t, 512>& keystream) {
    std::array<std::uint8_t, 2048> bytes{};
    // Byte value v takes the eight bytes from offset 8 * v, so the count of 0x41 starts at byte
    // 520. Zero counts are stored too, which keeps the size at 2048 for every input.
    for (std::size_t value = 0; value < counts.size(); ++value) storeLittleEndian64(&bytes[8 * value], counts[value]);
    applyKeystream(bytes, keystream);
    return bytes;
}

// Nothing here can tell a wrong keystream from the right one: it simply yields 256 other numbers,
// whose sum may be past kMaxCountsTotal.
ByteCounts decryptCounts(const std::array<std::uint8_t, 2048>& encrypted, const std::array<std::uint32_t, 512>& keystream) {
    std::array<std::uint8_t, 2048> bytes = encrypted;
    applyKeystream(bytes, keystream);
    ByteCounts counts{};
    for (std::size_t value = 0; value < counts.size(); ++value) counts[value] = loadLittleEndian64(&bytes[8 * value]);
    return counts;
}

AuthenticatedCounts sealedCounts(const AuxiliaryStream& stream, const std::array<std::uint32_t, 2>& iv,
                                 const std::array<std::uint32_t, 2>& salt, const ByteCounts& counts) {
    AuthenticatedCounts file;
    file.iv = iv;
    file.salt = salt;
    file.keyCheck = stream.keyCheck();
    file.encryptedCounts = encryptCounts(counts, stream.countsKeystream());
    return file;
}

// Takes in the file's part with its padding at once, so mac_ stands on a 16-byte boundary when
// OUTPUT begins; addTaggedApart depends on that when it uses mac_.partial(). A part of 4194 bytes
// gets 14 zeros. key_ must stay declared before mac_, which is initialized from it.
PairTag::PairTag(const AuxiliaryStream& stream, std::string_view authenticated)
    : key_(stream.macKey()), mac_(key_), authenticatedBytes_(authenticated.size()) {
    mac_.update(std::span(reinterpret_cast<const std::uint8_t*>(authenticated.data()), authenticated.size()));
    pad(authenticatedBytes_);
}

void PairTag::add(std::span<const std::uint8_t> output) {
    if (taggedApart_) throw std::logic_error("PairTag::add after addTaggedApart");
    mac_.update(output);
    outputBytes_ += output.size();
}

void PairTag::addTaggedApart(const Poly1305Partial& wholeBlocks, std::span<const std::uint8_t> tail) {
    if (outputBytes_ != 0 || taggedApart_) throw std::logic_error("PairTag::addTaggedApart after OUTPUT's bytes");
    // What follows OUTPUT's whole blocks, padded to whole blocks: its last bytes and the pad,
    // then the lengths.
    outputBytes_ = wholeBlocks.blockCount * kPoly1305BlockSize + tail.size();
    // Holds the padded tail and the lengths block, its zeros serving as the pad. A 5-byte tail
    // fills bytes 0-4, zeros follow to 15, and the lengths take 16-31. With no tail the lengths
    // start at 0 and only the first 16 bytes are used.
    std::array<std::uint8_t, 2 * kPoly1305BlockSize> rest{};
    std::copy(tail.begin(), tail.end(), rest.begin());
    std::size_t restBytes = tail.empty() ? 0 : kPoly1305BlockSize;
    storeLittleEndian64(&rest[restBytes], authenticatedBytes_);
    storeLittleEndian64(&rest[restBytes + 8], outputBytes_);
    Poly1305Pieces pieces(key_);
    // The order of the joins is the order of the message: the file's part, OUTPUT's whole blocks,
    // then tail and lengths. Each of the three consists of whole blocks.
    Poly1305Partial whole = pieces.join(pieces.join(mac_.partial(), wholeBlocks),
                                        pieces.piece(std::span(rest).first(restBytes + kPoly1305BlockSize)));
    taggedApart_ = pieces.tag(whole);
}

Poly1305Tag PairTag::finish() {
    // The tag was computed in addTaggedApart. mac_ has seen only the file's part, so its own
    // result is dropped.
    if (taggedApart_) {
        mac_.finish();  // wipes its key
        return *taggedApart_;
    }
    // outputBytes_ counts OUTPUT without this padding, so the lengths block tells zeros that
    // belong to OUTPUT from zeros added here.
    pad(outputBytes_);
    std::array<std::uint8_t, 16> lengths{};
    storeLittleEndian64(&lengths[0], authenticatedBytes_);
    storeLittleEndian64(&lengths[8], outputBytes_);
    mac_.update(lengths);
    return mac_.finish();
}

// Adds zeros up to the next 16-byte boundary, and none when length is already on one: a length of
// 20 leaves 4 over and adds 12.
void PairTag::pad(std::uint64_t length) {
    static constexpr std::array<std::uint8_t, kPoly1305BlockSize> kZeros{};
    std::size_t over = static_cast<std::size_t>(length % kPoly1305BlockSize);
    if (over != 0) mac_.update(std::span(kZeros).first(kPoly1305BlockSize - over));
}

}  // namespace huffcrypt
