#pragma once

// A pair is decoded only once it shows that encoding made it, under this key, as it is now: the
// counts file's form, then its key check, then the Poly1305 tag over the counts file and OUTPUT.
// What the tests of that share: the key they encode under, what a pair is (its OUTPUT's size, its
// counts file's fields and the auxiliary stream of its salt, computed here from their
// definitions with the reference Rabbit), seeded inputs, and a fixture that runs the tool with
// that key in a sandbox.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/Rabbit.h"
#include "huffcrypt/types.hpp"
#include "support/FileState.h"
#include "support/TestKeys.h"
#include "support/ToolRunner.h"

namespace huffcrypt::pairAuthenticationTests {

using testing::FileState;
using testing::Sandbox;
using testing::stateOf;
using testing::ToolOptions;
using testing::ToolResult;

using Counts = ByteCounts;

inline const char* const kKeyText = "key = 1a2b 3c4d 5e6f 7a8b 9c0d 1e2f 3a4b 5c6d\n";
inline const std::array<std::uint32_t, 8> kKey = {0x1a2b, 0x3c4d, 0x5e6f, 0x7a8b, 0x9c0d, 0x1e2f, 0x3a4b, 0x5c6d};
inline const char* const kIvLine = "iv = 01234567 89abcdef\n";
inline const std::array<std::uint32_t, 2> kIv = {0x01234567, 0x89abcdef};
using testing::kPrecious;

// ---- What a pair is, computed here from its definition ----

inline Counts countsOf(std::string_view bytes) {
    Counts counts{};
    for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
    return counts;
}

// The code bits of a Huffman code for the counts. Every optimal prefix code has the same total,
// the sum of the weights of the nodes the merges make, whichever way ties are broken.
inline std::uint64_t huffmanBits(const Counts& counts) {
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> weights;
    for (std::uint64_t count : counts) {
        if (count != 0) weights.push(count);
    }
    std::uint64_t bits = 0;
    while (weights.size() > 1) {
        std::uint64_t first = weights.top();
        weights.pop();
        std::uint64_t second = weights.top();
        weights.pop();
        bits += first + second;
        weights.push(first + second);
    }
    return bits;
}

// OUTPUT's size for the counts: whole 32-bit words.
inline std::uint64_t encodedBytes(const Counts& counts) { return (huffmanBits(counts) + 31) / 32 * 4; }

inline std::string wordHex(std::uint32_t word) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(word));
    return text;
}

inline std::string bytesHex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// The lines of a text that ends with a newline, without their newlines.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the text does not end with a newline";
    return lines;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    return text;
}

// What follows "LABEL " on the counts file's line of that label.
inline std::string fieldOf(const std::string& countsText, const std::string& label) {
    for (const std::string& line : linesOf(countsText)) {
        if (line.rfind(label + " ", 0) == 0) return line.substr(label.size() + 1);
    }
    ADD_FAILURE() << "no line " << label;
    return "";
}

// Two words of 8 hex digits, one space between.
inline std::array<std::uint32_t, 2> wordsOf(const std::string& field) {
    EXPECT_EQ(field.size(), 17U) << field;
    if (field.size() != 17) return {};
    return {static_cast<std::uint32_t>(std::stoul(field.substr(0, 8), nullptr, 16)),
            static_cast<std::uint32_t>(std::stoul(field.substr(9, 8), nullptr, 16))};
}

// Rabbit keystream words of the settings from the reference implementation (the words are
// encrypted zeros): after key setup only, or after key and IV setup.
inline std::vector<std::uint32_t> referenceKeystream(const CipherSettings& settings, std::size_t count, bool withIv) {
    std::vector<std::uint32_t> words(count, 0);
    RabbitState state;
    encryptWords(state, settings, words, withIv);
    return words;
}

// The stream a pair's salt gives under a key: A = Rabbit(K_aux, salt).
struct AuxiliaryWords {
    std::array<std::uint8_t, 32> macKey{};  // words 0..7, each least significant byte first
    std::array<std::uint32_t, 2> keyCheck{};  // words 8, 9
    std::array<std::uint32_t, 512> counts{};  // words 16..527
};

inline AuxiliaryWords auxiliaryWords(const std::array<std::uint32_t, 8>& key, const std::array<std::uint32_t, 2>& salt) {
    // K_aux: the first four words under the key with no IV setup, as the 128-bit number
    // w0 + 2^32 w1 + 2^64 w2 + 2^96 w3; key word j is its bits 16j to 16j + 15.
    std::vector<std::uint32_t> first = referenceKeystream({key, {}}, 4, false);
    const std::uint64_t low = first[0] | std::uint64_t{first[1]} << 32, high = first[2] | std::uint64_t{first[3]} << 32;
    CipherSettings auxiliary;
    for (unsigned j = 0; j < 8; ++j) {
        std::uint64_t half = j < 4 ? low : high;
        auxiliary.key[j] = static_cast<std::uint32_t>(half >> (16 * (j % 4))) & 0xFFFF;
    }
    auxiliary.iv = salt;
    std::vector<std::uint32_t> words = referenceKeystream(auxiliary, 528, true);
    AuxiliaryWords stream;
    for (std::size_t i = 0; i < 32; ++i) stream.macKey[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    stream.keyCheck = {words[8], words[9]};
    std::copy(words.begin() + 16, words.end(), stream.counts.begin());
    return stream;
}

// The counts line's digits: the counts as 64-bit little-endian numbers, read as 512
// little-endian words, each XORed with its word of the stream.
inline std::string encryptedCountsHex(const Counts& counts, const AuxiliaryWords& stream) {
    std::array<std::uint8_t, 2048> bytes{};
    for (std::size_t value = 0; value < 256; ++value) {
        for (std::size_t b = 0; b < 8; ++b) bytes[8 * value + b] = static_cast<std::uint8_t>(counts[value] >> (8 * b));
    }
    for (std::size_t word = 0; word < 512; ++word) {
        for (std::size_t b = 0; b < 4; ++b) bytes[4 * word + b] ^= static_cast<std::uint8_t>(stream.counts[word] >> (8 * b));
    }
    return bytesHex(bytes.data(), bytes.size());
}

// Input of `size` bytes, mostly a few letters and now and then any byte, from a seed.
inline std::string mixedInput(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(random() % 5 == 0 ? random() : 'a' + random() % 6);
    return input;
}

inline const std::string kYesNo = std::string(16, 'y') + std::string(16, 'n');

// ---- Running the tool ----

// The names in the sandbox, to tell that a run made no file.
inline std::vector<std::string> namesIn(const Sandbox& sandbox) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.dir())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PairAuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.write("key", kKeyText, 0600);
        sandbox_.write("key-with-iv", std::string(kKeyText) + kIvLine, 0600);
        options_.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
        options_.timeoutSeconds = 120;
    }

    ToolResult run(const std::vector<std::string>& arguments) const { return testing::runTool(sandbox_, arguments, options_); }

    // Encodes input, written to "in", into the pair `counts` and `output`.
    void encode(const std::string& input, const std::string& counts, const std::string& output,
                const std::vector<std::string>& more = {}) const {
        sandbox_.write("in", input);
        std::vector<std::string> arguments = {"-q", "--counts", counts};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.insert(arguments.end(), {"in", output});
        ToolResult result = run(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        ASSERT_EQ(result.err, "");
    }

    // Decodes the pair and gives back its bytes, or a note of the failure.
    std::string decoded(const std::string& counts, const std::string& output) const {
        ToolResult result = run({"-q", "-d", "--counts", counts, output, "decoded"});
        if (result.exitStatus != 0) return "(decoding failed: " + result.err + ")";
        std::string bytes = sandbox_.read("decoded");
        unlink(sandbox_.path("decoded").c_str());
        return bytes;
    }

    Sandbox sandbox_;
    ToolOptions options_;
};

}  // namespace huffcrypt::pairAuthenticationTests
