// A pair is decoded only once it shows that encoding made it, under this key, as it is now: the
// counts file's form, then its key check, then the Poly1305 tag over the counts file and OUTPUT.
// Any change to either is refused with the message that names it, before a byte of OUTPUT is
// written (an old OUTPUT keeps its bytes, standard output gets nothing); another key is a wrong
// key; a version 1 counts file, which has no tag, is read only when asked. Every encoding has its
// own IV and salt. The counts file is recomputed here from the key alone, with the reference
// Rabbit and libsodium's Poly1305, and must be the tool's byte for byte.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(HUFFCRYPT_HAVE_SODIUM)
#include <sodium.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cipher/Poly1305.h"
#include "cipher/Rabbit.h"
#include "support/Decoder.h"
#include "support/EncodingCheck.h"
#include "support/FileState.h"
#include "support/Strace.h"
#include "support/ToolRunner.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {
namespace {

using testing::FileState;
using testing::Sandbox;
using testing::stateOf;
using testing::ToolOptions;
using testing::ToolResult;

using Counts = ByteCounts;

const char* const kKeyText = "key = 1a2b 3c4d 5e6f 7a8b 9c0d 1e2f 3a4b 5c6d\n";
const std::array<std::uint32_t, 8> kKey = {0x1a2b, 0x3c4d, 0x5e6f, 0x7a8b, 0x9c0d, 0x1e2f, 0x3a4b, 0x5c6d};
const char* const kIvLine = "iv = 01234567 89abcdef\n";
const std::array<std::uint32_t, 2> kIv = {0x01234567, 0x89abcdef};
const char* const kPrecious = "precious old output\n";

// ---- What a pair is, computed here from its definition ----

Counts countsOf(std::string_view bytes) {
    Counts counts{};
    for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
    return counts;
}

// The code bits of a Huffman code for the counts. Every optimal prefix code has the same total,
// the sum of the weights of the nodes the merges make, whichever way ties are broken.
std::uint64_t huffmanBits(const Counts& counts) {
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
std::uint64_t encodedBytes(const Counts& counts) { return (huffmanBits(counts) + 31) / 32 * 4; }

std::string wordHex(std::uint32_t word) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(word));
    return text;
}

std::string bytesHex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// The lines of a text that ends with a newline, without their newlines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the text does not end with a newline";
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    return text;
}

// What follows "LABEL " on the counts file's line of that label.
std::string fieldOf(const std::string& countsText, const std::string& label) {
    for (const std::string& line : linesOf(countsText)) {
        if (line.rfind(label + " ", 0) == 0) return line.substr(label.size() + 1);
    }
    ADD_FAILURE() << "no line " << label;
    return "";
}

// Two words of 8 hex digits, one space between.
std::array<std::uint32_t, 2> wordsOf(const std::string& field) {
    EXPECT_EQ(field.size(), 17U) << field;
    if (field.size() != 17) return {};
    return {static_cast<std::uint32_t>(std::stoul(field.substr(0, 8), nullptr, 16)),
            static_cast<std::uint32_t>(std::stoul(field.substr(9, 8), nullptr, 16))};
}

// Rabbit keystream words of the settings from the reference implementation (the words are
// encrypted zeros): after key setup only, or after key and IV setup.
std::vector<std::uint32_t> referenceKeystream(const CipherSettings& settings, std::size_t count, bool withIv) {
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

AuxiliaryWords auxiliaryWords(const std::array<std::uint32_t, 8>& key, const std::array<std::uint32_t, 2>& salt) {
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
std::string encryptedCountsHex(const Counts& counts, const AuxiliaryWords& stream) {
    std::array<std::uint8_t, 2048> bytes{};
    for (std::size_t value = 0; value < 256; ++value) {
        for (std::size_t b = 0; b < 8; ++b) bytes[8 * value + b] = static_cast<std::uint8_t>(counts[value] >> (8 * b));
    }
    for (std::size_t word = 0; word < 512; ++word) {
        for (std::size_t b = 0; b < 4; ++b) bytes[4 * word + b] ^= static_cast<std::uint8_t>(stream.counts[word] >> (8 * b));
    }
    return bytesHex(bytes.data(), bytes.size());
}

std::string littleEndian64(std::uint64_t value) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

// Whether this build has an independent Poly1305 to take tags with: libsodium, or, in a cross
// build (which has no libsodium for its machine), the RFC 8439 algorithm as written out in
// poly1305Reference, which the machine's own build checks against libsodium.
#if defined(HUFFCRYPT_HAVE_SODIUM) || defined(HUFFCRYPT_CROSS_BUILD)
constexpr bool kHaveTagOracle = true;
#else
constexpr bool kHaveTagOracle = false;
#endif

// The tag of a pair: Poly1305 over P || pad16(P) || OUTPUT || pad16(OUTPUT) || le64(|P|) ||
// le64(|OUTPUT|), P being the counts file's bytes before its tag line.
std::string pairTagHex(const std::array<std::uint8_t, 32>& macKey, const std::string& authenticated, const std::string& output) {
    auto pad = [](std::size_t size) { return std::string((16 - size % 16) % 16, '\0'); };
    std::string message = authenticated + pad(authenticated.size()) + output + pad(output.size()) + littleEndian64(authenticated.size()) +
                          littleEndian64(output.size());
    std::array<std::uint8_t, 16> tag{};
#if defined(HUFFCRYPT_HAVE_SODIUM)
    EXPECT_GE(sodium_init(), 0);
    crypto_onetimeauth_poly1305(tag.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                macKey.data());
#elif defined(HUFFCRYPT_CROSS_BUILD)
    tag = poly1305Reference(macKey, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
#else
    (void)macKey;
    ADD_FAILURE() << "no Poly1305 to check the tag with";
#endif
    return bytesHex(tag.data(), tag.size());
}

// Input of `size` bytes, mostly a few letters and now and then any byte, from a seed.
std::string mixedInput(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(random() % 5 == 0 ? random() : 'a' + random() % 6);
    return input;
}

const std::string kYesNo = std::string(16, 'y') + std::string(16, 'n');

// ---- Running the tool ----

// The names in the sandbox, to tell that a run made no file.
std::vector<std::string> namesIn(const Sandbox& sandbox) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.dir())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A child that writes bytes into a new FIFO at path, for a run that reads it as a pipe.
pid_t feedThroughFifo(const std::string& path, const std::string& bytes) {
    if (mkfifo(path.c_str(), 0600) != 0) return -1;
    pid_t writer = fork();
    if (writer != 0) return writer;
    signal(SIGPIPE, SIG_IGN);
    int descriptor = open(path.c_str(), O_WRONLY);
    for (std::size_t done = 0; descriptor >= 0 && done < bytes.size();) {
        ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    _exit(0);
}

// A child that copies what comes through a new FIFO at path into the file `into`: a run's
// standard output as a pipe.
pid_t drainFifo(const std::string& path, const std::string& into) {
    if (mkfifo(path.c_str(), 0600) != 0) return -1;
    pid_t reader = fork();
    if (reader != 0) return reader;
    int in = open(path.c_str(), O_RDONLY);
    int out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(1);
    char buffer[1 << 16];
    for (ssize_t count; (count = read(in, buffer, sizeof buffer)) > 0;) {
        if (write(out, buffer, static_cast<std::size_t>(count)) != count) _exit(1);
    }
    _exit(0);
}

int waitForChild(pid_t child) {
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// ---- Tampering ----

// Replaces the digit at `index` among the hex digits of the line that starts with `label ` by
// another lowercase hex digit.
void changeDigit(std::string& countsText, const std::string& label, std::size_t index) {
    std::vector<std::string> lines = linesOf(countsText);
    for (std::string& line : lines) {
        if (line.rfind(label + " ", 0) != 0) continue;
        std::vector<std::size_t> digits;
        for (std::size_t at = label.size() + 1; at < line.size(); ++at) {
            if (line[at] != ' ') digits.push_back(at);
        }
        ASSERT_LT(index, digits.size());
        char& digit = line[digits[index]];
        static constexpr char kHex[] = "0123456789abcdef";
        digit = kHex[(std::string_view(kHex).find(digit) + 1) % 16];
        countsText = joined(lines);
        return;
    }
    FAIL() << "no line " << label;
}

// The number of hex digits on a label's line.
std::size_t digitsOf(const std::string& label) {
    if (label == "iv" || label == "salt" || label == "key-check") return 16;
    if (label == "counts") return 4096;
    return 32;  // tag
}

void uppercaseLine(std::string& countsText, std::size_t index) {
    std::vector<std::string> lines = linesOf(countsText);
    ASSERT_LT(index, lines.size());
    std::string& line = lines[index];
    std::size_t space = line.find(' ');
    std::string before = line;
    std::transform(line.begin() + static_cast<std::ptrdiff_t>(space), line.end(), line.begin() + static_cast<std::ptrdiff_t>(space),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    ASSERT_NE(line, before) << "no letter among the digits of line " << index + 1;
    countsText = joined(lines);
}

struct Tampering {
    std::string name;
    std::function<void(std::string& counts, std::string& output)> change;
    std::string message;  // what the error says, from its start
};

// Every change to a pair is refused, with the message that tells what is wrong, by decoding and
// by -t alike; decoding leaves its old OUTPUT as it was, -t makes no file at all.
TEST_F(PairAuthenticationTest, EveryTamperingIsRefusedBeforeAnythingIsWritten) {
    const std::string input = mixedInput(6000, 2701);
    ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
    const std::string counts = sandbox_.read("c"), output = sandbox_.read("o");
    ASSERT_GE(output.size(), 4U * 40);
    // The same input encoded again: another IV and salt, so another pair.
    ASSERT_NO_FATAL_FAILURE(encode(input, "c-again", "o-again"));
    const std::string otherCounts = sandbox_.read("c-again");
    unlink(sandbox_.path("c-again").c_str());
    unlink(sandbox_.path("o-again").c_str());

    const std::string authentication = "huffcrypt: o with its counts file c: OUTPUT or counts file changed: authentication failed\n";
    const std::string wrongKey = "huffcrypt: counts file c: wrong key: the pair was not made with key file key (or its salt or key-check "
                                 "line changed)\n";
    const std::string line = "huffcrypt: counts file c: line ";

    // The counts of an input whose code is 8 words shorter, encrypted with the pair's own
    // stream, so that they fit OUTPUT cut by 8 words: only the tag can tell.
    auto cutToFittingCounts = [&](std::string& countsText, std::string& outputBytes) {
        Counts fitting = countsOf(input);
        const std::uint64_t target = encodedBytes(fitting) - 32;
        auto most = static_cast<std::size_t>(std::max_element(fitting.begin(), fitting.end()) - fitting.begin());
        while (encodedBytes(fitting) > target && fitting[most] > 1) --fitting[most];
        ASSERT_EQ(encodedBytes(fitting), target);
        AuxiliaryWords stream = auxiliaryWords(kKey, wordsOf(fieldOf(countsText, "salt")));
        std::vector<std::string> lines = linesOf(countsText);
        ASSERT_EQ(lines[4].rfind("counts ", 0), 0U);
        lines[4] = "counts " + encryptedCountsHex(fitting, stream);
        countsText = joined(lines);
        outputBytes.resize(outputBytes.size() - 32);
    };
    auto flipBit = [](std::size_t at) {
        return [at](std::string&, std::string& outputBytes) {
            std::size_t position = std::min(at, outputBytes.size() - 1);
            outputBytes[position] = static_cast<char>(outputBytes[position] ^ 0x10);
        };
    };
    auto lines = [](const std::function<void(std::vector<std::string>&)>& edit) {
        return [edit](std::string& countsText, std::string&) {
            std::vector<std::string> all = linesOf(countsText);
            ASSERT_EQ(all.size(), 6U);
            edit(all);
            countsText = joined(all);
        };
    };
    auto moveLine = [](std::size_t from, std::size_t to) {
        return [from, to](std::vector<std::string>& all) {
            std::string moved = all[from];
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(from));
            all.insert(all.begin() + static_cast<std::ptrdiff_t>(to), moved);
        };
    };

    std::vector<Tampering> cases = {
        {"a bit of OUTPUT's first byte", flipBit(0), authentication},
        {"a bit of OUTPUT's middle byte", flipBit(output.size() / 2), authentication},
        {"a bit of OUTPUT's last byte", flipBit(SIZE_MAX), authentication},
        {"OUTPUT cut by a word", [](std::string&, std::string& o) { o.resize(o.size() - 4); }, authentication},
        {"OUTPUT extended by a word", [](std::string&, std::string& o) { o += std::string(4, '\0'); }, authentication},
        {"OUTPUT cut by 8 words, the counts made to fit", cutToFittingCounts, authentication},
        {"OUTPUT with the counts file of another encoding", [&](std::string& c, std::string&) { c = otherCounts; },
         authentication},
        {"the first line without its version", lines([](auto& all) { all[0] = "huffcrypt-counts"; }),
         line + "1: not a counts file"},
        {"a line dropped: the header", lines([](auto& all) { all.erase(all.begin()); }), line + "1: not a counts file"},
        {"a line dropped: iv", lines([](auto& all) { all.erase(all.begin() + 1); }), line + "2: expected \"iv\""},
        {"a line dropped: key-check", lines([](auto& all) { all.erase(all.begin() + 3); }), line + "4: expected \"key-check\""},
        {"a line dropped: tag", lines([](auto& all) { all.pop_back(); }),
         line + "6: missing; a version 2 counts file has six lines"},
        {"a line doubled: iv", lines([](auto& all) { all.insert(all.begin() + 1, all[1]); }), line + "3: expected \"salt\""},
        {"a line doubled: key-check", lines([](auto& all) { all.insert(all.begin() + 3, all[3]); }), line + "5: expected \"counts\""},
        // Past the most a counts file of either version can hold.
        {"a line doubled: counts", lines([](auto& all) { all.insert(all.begin() + 4, all[4]); }),
         "huffcrypt: counts file c: too large for a counts file\n"},
        {"a line doubled: tag", lines([](auto& all) { all.push_back(all[5]); }), line + "7: nothing may follow the tag line"},
        {"a line moved: salt before iv", lines(moveLine(2, 1)), line + "2: expected \"iv\""},
        {"a line moved: tag before counts", lines(moveLine(5, 4)), line + "5: expected \"counts\""},
        {"a line moved: the header last", lines(moveLine(0, 5)), line + "1: not a counts file"},
        {"CRLF line endings", [](std::string& c, std::string&) {
             std::string crlf;
             for (char ch : c) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             c = crlf;
         }, line + "1: not a counts file"},
        {"CRLF on the iv line", lines([](auto& all) { all[1] += '\r'; }), line + "2: expected \"iv\" and two words of 8 lowercase hex digits"},
        {"no newline after the tag", [](std::string& c, std::string&) { c.pop_back(); },
         line + "6: the line does not end with a newline"},
        {"uppercase hex in counts", [](std::string& c, std::string&) { uppercaseLine(c, 4); },
         line + "5: expected \"counts\" and 4096 lowercase hex digits"},
        {"uppercase hex in the tag", [](std::string& c, std::string&) { uppercaseLine(c, 5); },
         line + "6: expected \"tag\" and 32 lowercase hex digits"},
        {"a version 1 header over version 2 lines", lines([](auto& all) { all[0] = "huffcrypt-counts 1"; }),
         line + "2: expected a line \"HH COUNT\""},
    };
    // A digit changed in every field: its first, one in the middle, its last. The salt and the key
    // check make another key check; the rest only the tag can tell.
    const std::vector<std::string> labels = {"iv", "salt", "key-check", "counts", "tag"};
    for (const std::string& label : labels) {
        const std::size_t count = digitsOf(label);
        for (std::size_t index : {std::size_t{0}, count / 2 + 1, count - 1}) {
            bool keyChecked = label == "salt" || label == "key-check";
            cases.push_back({label + " digit " + std::to_string(index), [label, index](std::string& c, std::string&) {
                                 changeDigit(c, label, index);
                             },
                             keyChecked ? wrongKey : authentication});
        }
    }

    for (const Tampering& tampering : cases) {
        SCOPED_TRACE(tampering.name);
        std::string badCounts = counts, badOutput = output;
        tampering.change(badCounts, badOutput);
        ASSERT_FALSE(badCounts == counts && badOutput == output) << "nothing changed";
        sandbox_.write("c", badCounts);
        sandbox_.write("o", badOutput);
        sandbox_.write("back", kPrecious, 0640);
        const FileState old = stateOf(sandbox_, "back");
        const std::vector<std::string> before = namesIn(sandbox_);

        ToolResult decoding = run({"-d", "--counts", "c", "o", "back"});
        EXPECT_EQ(decoding.exitStatus, 1);
        EXPECT_EQ(decoding.out, "");
        EXPECT_TRUE(decoding.err.starts_with(tampering.message)) << decoding.err;
        EXPECT_EQ(std::count(decoding.err.begin(), decoding.err.end(), '\n'), 1) << decoding.err;
        EXPECT_EQ(stateOf(sandbox_, "back"), old);
        EXPECT_TRUE(sandbox_.temporaryFiles().empty());

        ToolResult tested = run({"-t", "--counts", "c", "o"});
        EXPECT_EQ(tested.exitStatus, 1);
        EXPECT_EQ(tested.out, "");
        EXPECT_TRUE(tested.err.starts_with(tampering.message)) << tested.err;
        EXPECT_EQ(namesIn(sandbox_), before);
    }

    // The forged counts do fit the cut OUTPUT: with the key, -l (which leaves the tag to -t)
    // finds OUTPUT the size they give.
    std::string forgedCounts = counts, cutOutput = output;
    ASSERT_NO_FATAL_FAILURE(cutToFittingCounts(forgedCounts, cutOutput));
    sandbox_.write("c", forgedCounts);
    sandbox_.write("o", cutOutput);
    ToolResult listed = run({"-l", "--counts", "c", "o"});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_NE(listed.out.find("INPUT size     " + std::to_string(cutOutput.size()) + " bytes, as the counts give\n"),
              std::string::npos)
        << listed.out;
}

// A pair made with one key is a wrong key's to every other: each of 50 random keys fails the
// key check, in decoding, in -t and in -l, and nothing is written.
TEST_F(PairAuthenticationTest, EveryOtherKeyIsAWrongKey) {
    ASSERT_NO_FATAL_FAILURE(encode(kYesNo, "c", "o"));
    const std::uint32_t seed = 8861;
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ToolOptions other = options_;
    other.environment["HUFFCRYPT_KEY_FILE"] = "other-key";
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::array<std::uint32_t, 8> key{};
        std::string text = "key =";
        for (std::uint32_t& word : key) {
            word = static_cast<std::uint32_t>(random() & 0xFFFF);
            text += " " + wordHex(word);
        }
        ASSERT_NE(key, kKey);
        SCOPED_TRACE(text);
        sandbox_.write("other-key", text + "\n", 0600);
        const std::vector<std::string> before = namesIn(sandbox_);

        ToolResult decoding = testing::runTool(sandbox_, {"-d", "--counts", "c", "o", "back"}, other);
        EXPECT_EQ(decoding.exitStatus, 1);
        EXPECT_EQ(decoding.err, "huffcrypt: counts file c: wrong key: the pair was not made with key file other-key (or its salt or "
                                "key-check line changed)\n");
        ToolResult tested = testing::runTool(sandbox_, {"-t", "--counts", "c", "o"}, other);
        EXPECT_EQ(tested.exitStatus, 1);
        EXPECT_EQ(tested.err, decoding.err);
        ToolResult listing = testing::runTool(sandbox_, {"-l", "--counts", "c", "o"}, other);
        EXPECT_EQ(listing.exitStatus, 1);
        EXPECT_EQ(listing.out, "");
        EXPECT_EQ(listing.err, decoding.err);
        EXPECT_EQ(namesIn(sandbox_), before);
    }
    EXPECT_EQ(decoded("c", "o"), kYesNo);
}

// A version 1 counts file has the counts in the clear and no tag: it is read only with
// --unauthenticated, and then with the settings' IV. --unauthenticated does not make a version 2
// pair's tag optional.
TEST_F(PairAuthenticationTest, VersionOneIsReadOnlyWhenAskedFor) {
    const std::string input = mixedInput(3000, 42);
    options_.environment["HUFFCRYPT_KEY_FILE"] = "key-with-iv";
    sandbox_.write("in", input);
    ToolResult encoded = run({"-q", "in", "o"});
    ASSERT_EQ(encoded.exitStatus, 0) << encoded.err;
    ASSERT_NO_FATAL_FAILURE(testing::expectEncodingOf(sandbox_.read("o"), input, {kKey, kIv}));
    sandbox_.write("c1", testing::countsTextOf(input));

    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::optional<std::string>> environment;
        int exitStatus;
        std::string err;  // its start
    };
    const std::string refused = "huffcrypt: counts file c1: version 1, which has no tag: nothing would show a changed or "
                                "mismatched pair; decode it with --unauthenticated if it is yours\n";
    const std::vector<Case> cases = {
        {"decoding", {"-d", "--counts", "c1", "o", "back"}, {}, 1, refused},
        {"testing", {"-t", "--counts", "c1", "o"}, {}, 1, refused},
        {"decoding, unauthenticated", {"-d", "--unauthenticated", "--counts", "c1", "o", "back"}, {}, 0, ""},
        {"testing, unauthenticated", {"-t", "--unauthenticated", "--counts", "c1", "o"}, {}, 0, ""},
        {"a key with no IV", {"-d", "--unauthenticated", "--counts", "c1", "o", "back"}, {{"HUFFCRYPT_KEY_FILE", "key"}}, 1,
         "huffcrypt: counts file c1: version 1 pairs are decoded under the settings' IV, and there is none: set "
         "HUFFCRYPT_IV to the IV the pair was made with\n"},
        {"a key with no IV, and HUFFCRYPT_IV",
         {"-d", "--unauthenticated", "--counts", "c1", "o", "back"},
         {{"HUFFCRYPT_KEY_FILE", "key"}, {"HUFFCRYPT_IV", "01234567 89abcdef"}}, 0, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        sandbox_.write("back", kPrecious, 0640);
        ToolOptions options = options_;
        for (const auto& [name, value] : test.environment) options.environment[name] = value;
        ToolResult result = testing::runTool(sandbox_, test.arguments, options);
        EXPECT_EQ(result.exitStatus, test.exitStatus);
        EXPECT_EQ(result.err, test.err);
        EXPECT_EQ(result.out, test.exitStatus == 0 ? "OK\n" : "");
        bool decodes = test.exitStatus == 0 && test.arguments[0] == "-d";
        EXPECT_TRUE(sandbox_.read("back") == (decodes ? input : std::string(kPrecious)));
        EXPECT_TRUE(sandbox_.temporaryFiles().empty());
    }

    // -l reads it without the key.
    Counts counts = countsOf(input);
    std::size_t values = static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](std::uint64_t n) { return n != 0; }));
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(encodedBytes(counts)) / static_cast<double>(input.size()));
    ToolOptions noKey = options_;
    noKey.environment["HUFFCRYPT_KEY_FILE"] = "no-such-key";
    ToolResult listed = testing::runTool(sandbox_, {"-l", "--counts", "c1", "o"}, noKey);
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_EQ(listed.out, "version        1\n"
                          "iv             none in the file (the settings' IV)\n"
                          "encoded size   " + std::to_string(encodedBytes(counts)) + " bytes\n"
                          "original size  " + std::to_string(input.size()) + " bytes\n"
                          "ratio          " + ratio + "\n"
                          "byte values    " + std::to_string(values) + "\n"
                          "INPUT size     " + std::to_string(encodedBytes(counts)) + " bytes, as the counts give\n");

    // A version 2 pair with a changed OUTPUT: still refused.
    options_.environment["HUFFCRYPT_KEY_FILE"] = "key";
    ASSERT_NO_FATAL_FAILURE(encode(input, "c2", "o2"));
    std::string changed = sandbox_.read("o2");
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
    sandbox_.write("o2", changed);
    sandbox_.write("back", kPrecious, 0640);
    ToolResult forced = run({"-d", "--unauthenticated", "--counts", "c2", "o2", "back"});
    EXPECT_EQ(forced.exitStatus, 1);
    EXPECT_EQ(forced.err, "huffcrypt: o2 with its counts file c2: OUTPUT or counts file changed: authentication failed\n");
    EXPECT_EQ(sandbox_.read("back"), kPrecious);
}

// ---- Fresh values ----

// 100 encodings of one input: 100 IVs, 100 salts, 100 OUTPUTs, and each pair decodes.
TEST_F(PairAuthenticationTest, EveryEncodingHasItsOwnIvAndSalt) {
    const std::string input = mixedInput(2000, 77);
    std::set<std::string> ivs, salts, outputs;
    for (int attempt = 0; attempt < 100; ++attempt) {
        SCOPED_TRACE("encoding " + std::to_string(attempt));
        ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
        std::string counts = sandbox_.read("c");
        ivs.insert(fieldOf(counts, "iv"));
        salts.insert(fieldOf(counts, "salt"));
        outputs.insert(sandbox_.read("o"));
        ASSERT_EQ(decoded("c", "o"), input);
    }
    EXPECT_EQ(ivs.size(), 100U);
    EXPECT_EQ(salts.size(), 100U);
    EXPECT_EQ(outputs.size(), 100U);
}

// --settings-iv: OUTPUT under the settings' IV, the same every time (and the same as without a
// counts file), but every counts file has its own salt and tag.
TEST_F(PairAuthenticationTest, SettingsIvKeepsOutputButNotSaltOrTag) {
    const std::string input = mixedInput(2000, 78);
    options_.environment["HUFFCRYPT_KEY_FILE"] = "key-with-iv";
    sandbox_.write("in", input);
    ASSERT_EQ(run({"-q", "in", "plain"}).exitStatus, 0);
    const std::string plain = sandbox_.read("plain");
    ASSERT_NO_FATAL_FAILURE(testing::expectEncodingOf(plain, input, {kKey, kIv}));

    std::set<std::string> salts, tags;
    for (int attempt = 0; attempt < 100; ++attempt) {
        SCOPED_TRACE("encoding " + std::to_string(attempt));
        ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o", {"--settings-iv"}));
        std::string counts = sandbox_.read("c");
        EXPECT_EQ(fieldOf(counts, "iv"), "01234567 89abcdef");
        ASSERT_TRUE(sandbox_.read("o") == plain);
        salts.insert(fieldOf(counts, "salt"));
        tags.insert(fieldOf(counts, "tag"));
        ASSERT_EQ(decoded("c", "o"), input);
    }
    EXPECT_EQ(salts.size(), 100U);
    EXPECT_EQ(tags.size(), 100U);

    // HUFFCRYPT_IV is the settings' IV over the key file's; with neither there is none.
    ToolOptions environmentIv = options_;
    environmentIv.environment["HUFFCRYPT_IV"] = "0badcafe 12345678";
    ASSERT_EQ(testing::runTool(sandbox_, {"-q", "--counts", "c", "--settings-iv", "in", "o"}, environmentIv).exitStatus, 0);
    EXPECT_EQ(fieldOf(sandbox_.read("c"), "iv"), "0badcafe 12345678");
    ASSERT_NO_FATAL_FAILURE(testing::expectEncodingOf(sandbox_.read("o"), input, {kKey, {0x0badcafe, 0x12345678}}));
    EXPECT_EQ(decoded("c", "o"), input);
    ToolOptions noIv = options_;
    noIv.environment["HUFFCRYPT_KEY_FILE"] = "key";
    sandbox_.write("o", kPrecious);
    ToolResult refused = testing::runTool(sandbox_, {"-q", "--counts", "c", "--settings-iv", "in", "o"}, noIv);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, "huffcrypt: --settings-iv: the settings have no IV: set HUFFCRYPT_IV, or give the key file an iv line\n");
    EXPECT_EQ(sandbox_.read("o"), kPrecious);
}

// ---- The derivation ----

// The counts file and OUTPUT of a pair the tool made, recomputed from the key, the input and the
// file's IV and salt alone: K_aux and the auxiliary stream from the reference Rabbit, the key
// check, the encrypted counts, the tag from libsodium. For a key of 16-bit words (the RFC's) and
// one of full 32-bit words.
TEST_F(PairAuthenticationTest, CountsFileFollowsFromTheKey) {
    if (!kHaveTagOracle) HUFFCRYPT_SKIP_UNLESS_CI("libsodium is not installed: no Poly1305 to check the tag with");
    struct Key {
        std::string text;
        std::array<std::uint32_t, 8> words;
    };
    const std::vector<Key> keys = {
        {kKeyText, kKey},
        {"key = 0xdeadbeef 01234567 89abcdef fedcba98 76543210 c3ac0001 0000ffff ffff0000\n",
         {0xdeadbeef, 0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xc3ac0001, 0x0000ffff, 0xffff0000}},
    };
    // Every byte value, some of them often.
    std::string input = mixedInput(5000, 4503);
    for (int value = 0; value < 256; ++value) input += static_cast<char>(value);
    for (const Key& key : keys) {
        SCOPED_TRACE(key.text);
        sandbox_.write("key", key.text, 0600);
        ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
        const std::string countsText = sandbox_.read("c"), output = sandbox_.read("o");
        const std::array<std::uint32_t, 2> iv = wordsOf(fieldOf(countsText, "iv")), salt = wordsOf(fieldOf(countsText, "salt"));

        AuxiliaryWords stream = auxiliaryWords(key.words, salt);
        std::string authenticated = "huffcrypt-counts 2\n";
        authenticated += "iv " + wordHex(iv[0]) + " " + wordHex(iv[1]) + "\n";
        authenticated += "salt " + wordHex(salt[0]) + " " + wordHex(salt[1]) + "\n";
        authenticated += "key-check " + wordHex(stream.keyCheck[0]) + wordHex(stream.keyCheck[1]) + "\n";
        authenticated += "counts " + encryptedCountsHex(countsOf(input), stream) + "\n";
        EXPECT_EQ(countsText.substr(0, authenticated.size()), authenticated);
        EXPECT_EQ(countsText, authenticated + "tag " + pairTagHex(stream.macKey, authenticated, output) + "\n");

        // OUTPUT: the input's code words under the key and the file's IV, nothing more.
        ASSERT_NO_FATAL_FAILURE(testing::expectEncodingOf(output, input, {key.words, iv}));
        EXPECT_EQ(decoded("c", "o"), input);
    }
}

// ---- Standard output ----

// A pipe decoded to standard output (a file or a pipe): with a bad tag nothing at all reaches
// it, though OUTPUT is longer than a read; with a good one every byte does, and OK goes to
// standard error.
TEST_F(PairAuthenticationTest, StandardOutputGetsNothingUntilTheTagHolds) {
    const std::string input = mixedInput(400000, 65);
    ASSERT_NO_FATAL_FAILURE(encode(input, "c", "o"));
    const std::string counts = sandbox_.read("c"), output = sandbox_.read("o");
    ASSERT_GT(output.size(), 3U << 16);
    std::string lastByteChanged = output;
    lastByteChanged.back() = static_cast<char>(lastByteChanged.back() ^ 0x80);
    std::string tagChanged = counts;
    ASSERT_NO_FATAL_FAILURE(changeDigit(tagChanged, "tag", 31));

    struct Case {
        std::string name;
        std::string counts, output;
        bool good;
    };
    const std::vector<Case> cases = {{"good", counts, output, true},
                                     {"OUTPUT's last byte changed", counts, lastByteChanged, false},
                                     {"the tag changed", tagChanged, output, false}};
    for (const Case& test : cases) {
        for (bool outputIsPipe : {false, true}) {
            SCOPED_TRACE(test.name + (outputIsPipe ? ", standard output a pipe" : ", standard output a file"));
            sandbox_.write("c", test.counts);
            unlink(sandbox_.path("in.fifo").c_str());
            unlink(sandbox_.path("out.fifo").c_str());
            pid_t writer = feedThroughFifo(sandbox_.path("in.fifo"), test.output);
            ASSERT_GT(writer, 0);
            pid_t reader = outputIsPipe ? drainFifo(sandbox_.path("out.fifo"), sandbox_.path("piped")) : 0;
            ToolOptions options = options_;
            options.stdinPath = sandbox_.path("in.fifo");
            if (outputIsPipe) options.stdoutPath = sandbox_.path("out.fifo");
            ToolResult result = testing::runTool(sandbox_, {"-d", "--counts", "c", "-", "-"}, options);
            EXPECT_EQ(waitForChild(writer), 0);
            if (outputIsPipe) {
                EXPECT_EQ(waitForChild(reader), 0);
            }
            std::string out = outputIsPipe ? sandbox_.read("piped") : result.out;
            if (test.good) {
                EXPECT_EQ(result.exitStatus, 0) << result.err;
                EXPECT_EQ(result.err, "OK\n");
                EXPECT_TRUE(out == input) << out.size() << " bytes out of " << input.size();
            } else {
                EXPECT_EQ(result.exitStatus, 1);
                EXPECT_EQ(result.err,
                          "huffcrypt: standard input with its counts file c: OUTPUT or counts file changed: authentication failed\n");
                EXPECT_EQ(out.size(), 0U);
            }
        }
    }
    EXPECT_TRUE(sandbox_.temporaryFiles().empty());
}

// ---- -t and -l ----

std::string listLine(const std::string& name, const std::string& value) {
    return name + std::string(15 - name.size(), ' ') + value + "\n";
}

std::string bytesText(std::uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

// -l: the version and IV from the file, the sizes from its counts (which only the key opens),
// and whether INPUT has the size they give; -t on a good pair: OK, and no file made.
TEST_F(PairAuthenticationTest, ListingAndTestingOfAPair) {
    struct Input {
        std::string name;
        std::string bytes;
    };
    const std::vector<Input> inputs = {{"mixed", mixedInput(5000, 9)}, {"16 y and 16 n", kYesNo}, {"one byte", "x"},
                                       {"empty", ""}};
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        ASSERT_NO_FATAL_FAILURE(encode(input.bytes, "c", "o"));
        const std::string countsText = sandbox_.read("c"), output = sandbox_.read("o");
        Counts counts = countsOf(input.bytes);
        const std::uint64_t encoded = encodedBytes(counts);
        ASSERT_EQ(output.size(), encoded);
        char ratio[32] = "-";
        if (!input.bytes.empty()) {
            std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(encoded) / static_cast<double>(input.bytes.size()));
        }
        auto values = static_cast<std::uint64_t>(std::count_if(counts.begin(), counts.end(), [](std::uint64_t n) { return n != 0; }));
        const std::string listing = listLine("version", "2") + listLine("iv", fieldOf(countsText, "iv")) +
                                    listLine("encoded size", bytesText(encoded)) +
                                    listLine("original size", bytesText(input.bytes.size())) + listLine("ratio", ratio) +
                                    listLine("byte values", std::to_string(values)) +
                                    listLine("tag", "not checked here (huffcrypt -t checks the pair)");

        const std::vector<std::string> before = namesIn(sandbox_);
        ToolResult tested = run({"-t", "--counts", "c", "o"});
        EXPECT_EQ(tested.exitStatus, 0) << tested.err;
        EXPECT_EQ(tested.out, "OK\n");
        EXPECT_EQ(namesIn(sandbox_), before);

        ToolResult alone = run({"-l", "--counts", "c"});
        EXPECT_EQ(alone.exitStatus, 0) << alone.err;
        EXPECT_EQ(alone.out, listing);
        ToolResult withInput = run({"-l", "--counts", "c", "o"});
        EXPECT_EQ(withInput.exitStatus, 0) << withInput.err;
        EXPECT_EQ(withInput.out, listing + listLine("INPUT size", bytesText(encoded) + ", as the counts give"));
        // INPUT on standard input.
        ToolOptions piped = options_;
        piped.stdinPath = sandbox_.path("o");
        ToolResult fromStandardInput = testing::runTool(sandbox_, {"-l", "--counts", "c", "-"}, piped);
        EXPECT_EQ(fromStandardInput.out, withInput.out);
        // A word more: the size is wrong, and said so.
        sandbox_.write("longer", output + "abcd");
        ToolResult longer = run({"-l", "--counts", "c", "longer"});
        EXPECT_EQ(longer.exitStatus, 1);
        EXPECT_EQ(longer.out, listing + listLine("INPUT size", bytesText(encoded + 4) + ", but the counts give " + bytesText(encoded)));
        unlink(sandbox_.path("longer").c_str());
        EXPECT_EQ(namesIn(sandbox_), before);
    }

    // A bad pair of the right size: -l leaves the tag to -t, which refuses it.
    ASSERT_NO_FATAL_FAILURE(encode(mixedInput(5000, 10), "c", "o"));
    std::string changed = sandbox_.read("o");
    changed[0] = static_cast<char>(changed[0] ^ 4);
    sandbox_.write("o", changed);
    ToolResult listed = run({"-l", "--counts", "c", "o"});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_NE(listed.out.find(listLine("INPUT size", bytesText(changed.size()) + ", as the counts give")), std::string::npos);
    ToolResult tested = run({"-t", "--counts", "c", "o"});
    EXPECT_EQ(tested.exitStatus, 1);
    EXPECT_EQ(tested.err, "huffcrypt: o with its counts file c: OUTPUT or counts file changed: authentication failed\n");

    // Without the key, the IV is still there to read; the sizes are not.
    ToolOptions noKey = options_;
    noKey.environment["HUFFCRYPT_KEY_FILE"] = "no-such-key";
    ToolResult keyless = testing::runTool(sandbox_, {"-l", "--counts", "c"}, noKey);
    EXPECT_NE(keyless.out.find(listLine("iv", fieldOf(sandbox_.read("c"), "iv"))), std::string::npos) << keyless.out;
    EXPECT_NE(keyless.out.find("encoded size   needs the key ("), std::string::npos) << keyless.out;
    EXPECT_EQ(keyless.out.find("byte values"), std::string::npos) << keyless.out;
}

// ---- In place ----

// OUTPUT the same file as INPUT: the pair still decodes, to another file or in place again.
TEST_F(PairAuthenticationTest, EncodingInPlaceRoundTrips) {
    const std::string input = mixedInput(100000, 31);
    sandbox_.write("f", input);
    ToolResult encoded = run({"-q", "--counts", "c", "f", "f"});
    ASSERT_EQ(encoded.exitStatus, 0) << encoded.err;
    EXPECT_EQ(sandbox_.read("f").size(), encodedBytes(countsOf(input)));
    EXPECT_EQ(decoded("c", "f"), input);
    ToolResult back = run({"-q", "-d", "--counts", "c", "f", "f"});
    ASSERT_EQ(back.exitStatus, 0) << back.err;
    EXPECT_TRUE(sandbox_.read("f") == input);
    EXPECT_TRUE(sandbox_.temporaryFiles().empty());
}

// ---- INPUT changed between the passes ----

#if !defined(HUFFCRYPT_CROSS_BUILD)

// Waits until strace's log shows `count` calls of pread64 begun (the last one held), or until
// strace ended or a minute went by. @return whether it did.
bool waitForReads(pid_t strace, const std::string& log, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(strace), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) return false;
        std::string text = testing::readAll(log);
        std::size_t seen = 0;
        for (std::size_t at = 0; (at = text.find("pread64(", at)) != std::string::npos; ++at) ++seen;
        if (seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The reads of INPUT in strace's log (-xx: every byte as \\xHH), as it shows them: from the
// bytes read on, past the descriptor.
std::vector<std::string> readsIn(const std::string& log) {
    std::vector<std::string> reads;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("pread64(") != std::string::npos) reads.push_back(line.substr(line.find('>') + 1));
    }
    return reads;
}

// The bytes a read gave, as strace shows them.
std::string bytesOfRead(const std::string& read) {
    std::size_t start = read.find('"');
    return start == std::string::npos ? read : read.substr(start, read.find('"', start + 1) - start + 1);
}

// Runs decoding and -t on the pair of 16 'y' and 16 'n' with INPUT rewritten once its tag was
// checked: strace holds the decoding pass's first read of INPUT while `change` is made to its 4
// bytes (32 one-bit codes: the first 'y' is bit 7 of byte 0, the last 'n' bit 0 of byte 3). Each
// run must fail with the message that INPUT changed, and decoding must leave its old OUTPUT.
void expectChangeBetweenThePassesRefused(const Sandbox& sandbox, const ToolOptions& plain,
                                         const std::function<void(char* bytes)>& change) {
    const std::string encoding = sandbox.read("o");
    ASSERT_EQ(encoding.size(), 4U);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(sandbox.path("o").c_str(), resolved), nullptr);
    testing::TempDirectory logs;

    // strace traces the reads of INPUT only (-P), and counts only those for the hold.
    auto traced = [&](const std::string& log, const std::string& injection) {
        ToolOptions options = plain;
        options.environment["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under strace
        options.wrapper = {testing::kStrace, "-f", "-qq", "-y", "-xx", "-P", resolved, "-o", log, "-e", "trace=pread64"};
        if (!injection.empty()) options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + injection});
        return options;
    };
    const std::vector<std::vector<std::string>> runs = {{"-d", "--counts", "c", "o", "back"}, {"-t", "--counts", "c", "o"}};
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments[0]);
        sandbox.write("o", encoding);
        sandbox.write("back", kPrecious, 0640);
        // A run left alone shows which read begins the decoding pass: the second from offset 0.
        std::string dryLog = logs.path() + "/dry" + arguments[0];
        ToolResult dry = testing::runTool(sandbox, arguments, traced(dryLog, ""));
        ASSERT_EQ(dry.exitStatus, 0) << dry.err;
        std::vector<std::string> dryReads = readsIn(dryLog);
        std::size_t secondPass = 0, starts = 0;
        for (std::size_t i = 0; i < dryReads.size() && secondPass == 0; ++i) {
            if (dryReads[i].find(", 0) = ") != std::string::npos && ++starts == 2) secondPass = i + 1;
        }
        ASSERT_GT(secondPass, 0U) << "no second pass over INPUT";
        sandbox.write("back", kPrecious, 0640);
        const FileState old = stateOf(sandbox, "back");

        std::string log = logs.path() + "/held" + arguments[0];
        ToolOptions held = traced(log, "pread64:delay_enter=2000000:when=" + std::to_string(secondPass));
        pid_t strace = testing::startTool(sandbox, arguments, held);
        bool reached = waitForReads(strace, log, secondPass);
        if (reached) {
            int descriptor = open(sandbox.path("o").c_str(), O_RDWR);
            char bytes[4];
            bool changed = descriptor >= 0 && pread(descriptor, bytes, 4, 0) == 4;
            change(bytes);
            changed = changed && pwrite(descriptor, bytes, 4, 0) == 4;
            if (descriptor >= 0) close(descriptor);
            EXPECT_TRUE(changed);
        }
        ToolResult result = testing::finishTool(sandbox, strace, held);
        ASSERT_TRUE(reached) << "the run never reached its decoding pass: " << result.err;
        // The held read is the decoding pass's first and saw the new bytes.
        std::vector<std::string> reads = readsIn(log);
        ASSERT_GE(reads.size(), secondPass);
        EXPECT_NE(reads[secondPass - 1].find("(DELAYED)"), std::string::npos) << reads[secondPass - 1];
        EXPECT_NE(bytesOfRead(reads[secondPass - 1]), bytesOfRead(reads[0]))
            << "the change came too late for the decoding pass: " << reads[secondPass - 1];

        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "huffcrypt: o: the file changed while it was being read\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(stateOf(sandbox, "back"), old);
        EXPECT_TRUE(sandbox.temporaryFiles().empty());
    }
}

// The first 'y' and the last 'n' swap codes: the counts, the length and every code still fit,
// and only the bytes differ from those the tag covered.
TEST_F(PairAuthenticationTest, InputChangedAfterItsTagIsRefused) {
    REQUIRE_STRACE();
    ASSERT_NO_FATAL_FAILURE(encode(kYesNo, "c", "o"));
    expectChangeBetweenThePassesRefused(sandbox_, options_, [](char* bytes) {
        bytes[0] = static_cast<char>(bytes[0] ^ 0x80);
        bytes[3] = static_cast<char>(bytes[3] ^ 0x01);
    });
}

// The first 'y' alone becomes an 'n', so the decoded bytes no longer fit the counts. The key, the
// IV and the counts were all authenticated by then, so only the change of INPUT can make the
// decoder's checks fail: that change is what the run reports, not "wrong key, IV or counts
// file".
TEST_F(PairAuthenticationTest, InputChangedAfterItsTagSoThatItNoLongerFitsIsReportedAsChanged) {
    REQUIRE_STRACE();
    ASSERT_NO_FATAL_FAILURE(encode(kYesNo, "c", "o"));
    expectChangeBetweenThePassesRefused(sandbox_, options_, [](char* bytes) { bytes[0] = static_cast<char>(bytes[0] ^ 0x80); });
}

#endif

}  // namespace
}  // namespace huffcrypt
