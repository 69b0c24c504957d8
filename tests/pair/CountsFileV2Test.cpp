// The authenticated counts file's text: the exact form, and every other form refused with the
// line and what was expected.

#include "pair/CountsFileV2.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace huffcrypt {
namespace {

// A file whose encrypted counts are the bytes 0, 1, 2, ... (mod 256), written out by hand.
struct Example {
    // The text is assembled by hand and not by countsTextV2, so a mistake made alike in the writer
    // and the parser still shows.
    AuthenticatedCounts file;
    std::string text;
};

Example example() {
    Example made;
    made.file.iv = {0x5d0e7a21, 0xc93b4f86};
    // The second word starts with a zero digit, so the text must pad each word to 8 digits:
    // 0x0c9e6a72 is written "0c9e6a72", not "c9e6a72".
    made.file.salt = {0x8b34d1f0, 0x0c9e6a72};
    made.file.keyCheck = {0x01234567, 0x89abcdef};
    std::string counts;
    for (std::size_t i = 0; i < made.file.encryptedCounts.size(); ++i) {
        // With 2048 bytes the cast wraps after 255 and the sequence runs eight times, so every
        // byte value passes through the hex writer and reader. Byte 0xa7 becomes "a7", the high
        // digit first.
        made.file.encryptedCounts[i] = static_cast<std::uint8_t>(i);
        static const char* const kDigits = "0123456789abcdef";
        counts += kDigits[i % 256 / 16];
        counts += kDigits[i % 16];
    }
    // The 16 bytes run from 0x00 to 0xff (0x11 * 15), so the cast loses nothing.
    for (std::size_t i = 0; i < made.file.tag.size(); ++i) made.file.tag[i] = static_cast<std::uint8_t>(0x11 * i);
    // The two key check words are joined into 16 digits, while the iv and salt words are kept
    // apart by one space.
    made.text = "huffcrypt-counts 2\niv 5d0e7a21 c93b4f86\nsalt 8b34d1f0 0c9e6a72\nkey-check 0123456789abcdef\ncounts " +
                counts + "\ntag 00112233445566778899aabbccddeeff\n";
    return made;
}

// Lives in the unnamed namespace, where gtest's own templates would not find it by argument
// lookup. The test therefore compares with == inside EXPECT_TRUE and not with EXPECT_EQ.
bool operator==(const AuthenticatedCounts& a, const AuthenticatedCounts& b) {
    return a.iv == b.iv && a.salt == b.salt && a.keyCheck == b.keyCheck && a.encryptedCounts == b.encryptedCounts &&
           a.tag == b.tag;
}

TEST(CountsFileV2Test, TheFormByteForByte) {
    Example made = example();
    EXPECT_EQ(countsTextV2(made.file), made.text);
    // The tag covers everything before its own line, including the newline that ends the counts
    // line. "tag " cannot match earlier, since hex digits hold no 't' and no other line has that
    // word.
    EXPECT_EQ(authenticatedPart(made.file), made.text.substr(0, made.text.find("tag ")));
    EXPECT_TRUE(parseCountsV2(made.text, "c") == made.file);
}

TEST(CountsFileV2Test, RefusesEveryOtherForm) {
    const std::string text = example().text;
    std::vector<std::string> lines;
    // Relies on the text ending in a newline: without one, find would give npos, end + 1 would
    // wrap to 0 and the loop would never end.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // Each piece keeps its newline, so joining all six gives the text back exactly.
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 6U);
    auto joined = [](const std::vector<std::string>& parts) {
        std::string all;
        for (const std::string& part : parts) all += part;
        return all;
    };
    auto without = [&](std::size_t index) {
        std::vector<std::string> parts = lines;
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(index));
        return joined(parts);
    };
    auto replaced = [&](std::size_t index, const std::string& line) {
        std::vector<std::string> parts = lines;
        parts[index] = line;
        return joined(parts);
    };
    const std::string header = "c: line 1: the first line must be \"huffcrypt-counts 2\"";
    const std::string iv = "c: line 2: expected \"iv\" and two words of 8 lowercase hex digits";
    const std::string salt = "c: line 3: expected \"salt\" and two words of 8 lowercase hex digits";
    const std::string check = "c: line 4: expected \"key-check\" and 16 lowercase hex digits";
    const std::string counts = "c: line 5: expected \"counts\" and 4096 lowercase hex digits";
    const std::string tag = "c: line 6: expected \"tag\" and 32 lowercase hex digits";
    std::string upper = text;
    // Only the iv line changes, to "5D0e7a21"; its digits are otherwise valid.
    upper[upper.find("5d0e7a21") + 1] = 'D';
    std::string crlf;
    for (const std::string& line : lines) crlf += line.substr(0, line.size() - 1) + "\r\n";
    struct Bad {
        std::string name;
        std::string text;
        std::string message;
    };
    const std::vector<Bad> cases = {
        {"empty", "", "c: line 1: missing; a version 2 counts file has six lines"},
        {"version 1 header", replaced(0, "huffcrypt-counts 1\n"), header},
        {"version 20", replaced(0, "huffcrypt-counts 20\n"), header},
        {"iv dropped", without(1), iv},
        {"salt dropped", without(2), salt},
        {"key-check dropped", without(3), check},
        {"counts dropped", without(4), counts},
        {"tag dropped", without(5), "c: line 6: missing; a version 2 counts file has six lines"},
        {"iv doubled", lines[0] + lines[1] + joined({lines.begin() + 1, lines.end()}), salt},
        {"tag doubled", text + lines[5], "c: line 7: nothing may follow the tag line"},
        {"salt before iv", replaced(1, lines[2]), iv},
        {"a byte after the tag line", text + "x", "c: line 7: nothing may follow the tag line"},
        {"no newline at the end", text.substr(0, text.size() - 1), "c: line 6: the line does not end with a newline"},
        {"CRLF", crlf, header},
        {"uppercase hex", upper, iv},
        {"iv of one word", replaced(1, "iv 5d0e7a21\n"), iv},
        {"iv word of 7 digits", replaced(1, "iv 5d0e7a2 c93b4f86\n"), iv},
        {"iv words joined", replaced(1, "iv 5d0e7a21c93b4f86\n"), iv},
        {"iv with two spaces", replaced(1, "iv 5d0e7a21  c93b4f86\n"), iv},
        {"key check of 15 digits", replaced(3, "key-check 0123456789abcde\n"), check},
        {"key check in two words", replaced(3, "key-check 01234567 89abcdef\n"), check},
        {"counts one digit short", replaced(4, lines[4].substr(0, lines[4].size() - 2) + "\n"), counts},
        {"counts one digit long", replaced(4, lines[4].substr(0, lines[4].size() - 1) + "0\n"), counts},
        {"a non-hex digit in the counts", replaced(4, "counts g" + lines[4].substr(8)), counts},
        {"tag of 31 digits", replaced(5, "tag 00112233445566778899aabbccddeef\n"), tag},
        {"a space before the tag", replaced(5, " tag 00112233445566778899aabbccddeeff\n"), tag},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        try {
            parseCountsV2(bad.text, "c");
            // Not fatal, so the remaining cases still run; the trace above tells which one was
            // accepted.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), bad.message);
        }
    }
}

// The counts as 64-bit little-endian numbers, read as 512 little-endian words and each XORed
// with its keystream word.
TEST(CountsFileV2Test, CountsEncryptedWordByWord) {
    ByteCounts counts{};
    // Eight different bytes, so any mix-up of byte or word order changes the result.
    counts[0] = 0x0102030405060708ULL;
    counts[1] = 5;
    counts[255] = 0x8000000000000000ULL;
    std::array<std::uint32_t, 512> keystream{};
    // The cast keeps the low 32 bits of the product. The multiplier is odd, so all 512 words
    // differ and using the wrong one shows.
    for (std::size_t i = 0; i < keystream.size(); ++i) keystream[i] = static_cast<std::uint32_t>(0x9E3779B9U * (i + 1));
    std::array<std::uint8_t, 2048> encrypted = encryptCounts(counts, keystream);
    // Count 0's low word is 0x05060708, its bytes 08 07 06 05; keystream word 0 is 0x9e3779b9.
    EXPECT_EQ(encrypted[0], 0x08 ^ 0xb9);
    EXPECT_EQ(encrypted[1], 0x07 ^ 0x79);
    EXPECT_EQ(encrypted[2], 0x06 ^ 0x37);
    EXPECT_EQ(encrypted[3], 0x05 ^ 0x9e);
    // Byte 4 opens count 0's high word, 0x01020304. Keystream word 1 is 0x3c6ef372, so the result
    // is 0x04 ^ 0x72 = 0x76.
    EXPECT_EQ(encrypted[4], 0x04 ^ static_cast<std::uint8_t>(keystream[1]));
    EXPECT_EQ(encrypted[8], 0x05 ^ static_cast<std::uint8_t>(keystream[2]));
    // Count 255's top byte, at 255 * 8 + 7 = 2047, meets the top byte of the last keystream word.
    EXPECT_EQ(encrypted[2047], 0x80 ^ static_cast<std::uint8_t>(keystream[511] >> 24));
    EXPECT_EQ(encrypted[100], static_cast<std::uint8_t>(keystream[25]));  // a zero count: the keystream itself
    // XOR undoes itself, so the same keystream must bring back every count, the zero ones too.
    EXPECT_EQ(decryptCounts(encrypted, keystream), counts);
}

}  // namespace
}  // namespace huffcrypt
