/*
 * Makes the byte inputs once, from one seeded generator, and gives the tests helpers to look them
 * up, cut them, read them at an offset and count them. The generator is passed from one maker to
 * the next, so each random input depends on every draw made before it: changing or reordering a
 * maker changes the inputs after it. Lookups return references into a table that lives until the
 * program ends, and the pieces and readers only refer to bytes they are given, so those bytes must
 * outlive them.
 */
#include "api/Inputs.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace huffcrypt::testing {

namespace {

// Sentences of common words with capitals, commas and line breaks, picked by a seeded generator.
Bytes englishText(std::size_t size, std::mt19937& random) {
    static const char* const kWords[] = {
        "the",   "of",    "and",     "to",     "in",     "a",      "is",     "that",  "for",    "it",
        "as",    "was",   "with",    "be",     "by",     "on",     "not",    "he",    "this",   "are",
        "or",    "his",   "from",    "at",     "which",  "but",    "have",   "an",    "had",    "they",
        "you",   "were",  "their",   "one",    "all",    "we",     "can",    "her",   "has",    "there",
        "been",  "if",    "more",    "when",   "will",   "would",  "who",    "so",    "no",     "river",
        "north", "light", "between", "always", "summer", "number", "letter", "quiet", "bridge", "weather"};
    std::string text;
    std::size_t lineStart = 0;
    bool sentenceStart = true;
    while (text.size() < size) {
        // Plain remainders of the generator's output are used because the standard fixes the
        // output of mt19937 but not how its distributions use it.
        std::string word = kWords[random() % std::size(kWords)];
        // Works because every word starts with a lowercase ASCII letter.
        if (sentenceStart) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        sentenceStart = random() % 9 == 0;
        if (sentenceStart) {
            text += '.';
        } else if (random() % 7 == 0) {
            text += ',';
        }
        // A line is ended once it has passed 70 characters, so lines can be longer than that; the
        // newline takes the place of the space.
        if (text.size() - lineStart > 70) {
            text += '\n';
            lineStart = text.size();
        } else {
            text += ' ';
        }
    }
    // The last word usually overshoots, so the text is cut to the exact size, even within a word.
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

Bytes randomBytes(std::size_t size, std::mt19937& random) {
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random() >> 24);
    return bytes;
}

// Byte value v occurs F(v + 1) times (1, 1, 2, 3, 5, ...) for 26 values, shuffled: the code of
// the two rarest values is 25 bits long.
Bytes fibonacciBytes(std::mt19937& random) {
    Bytes bytes;
    std::size_t previous = 1, current = 1;
    for (int value = 0; value < 26; ++value) {
        // The first of the two running numbers is inserted: 1 'A', 1 'B', 2 'C', 3 'D', up to
        // 121393 'Z', 317810 bytes in all.
        bytes.insert(bytes.end(), previous, static_cast<std::uint8_t>('A' + value));
        std::size_t sum = previous + current;
        previous = current;
        current = sum;
    }
    // Fisher-Yates by hand: std::shuffle's steps differ between standard libraries.
    for (std::size_t i = bytes.size() - 1; i > 0; --i) std::swap(bytes[i], bytes[random() % (i + 1)]);
    return bytes;
}

// 3 MB of blocks of every kind above in turn, each of a random length up to 64 KiB.
Bytes mixedBytes(std::size_t size, std::mt19937& random) {
    Bytes bytes;
    bytes.reserve(size);
    for (unsigned kind = 0; bytes.size() < size; kind = (kind + 1) % 4) {
        // From 1 to 65536 bytes, cut to what is left, so the blocks add up to exactly size and
        // none is empty.
        std::size_t length = std::min<std::size_t>(1 + random() % (64 * 1024), size - bytes.size());
        Bytes block;
        if (kind == 0) block = englishText(length, random);
        if (kind == 1) block = randomBytes(length, random);
        if (kind == 2) block.assign(length, static_cast<std::uint8_t>(random()));
        if (kind == 3) {
            // 7 is odd, so the bytes run through all 256 values before repeating: 0, 7, ... 252,
            // 3, ...
            for (std::size_t i = 0; i < length; ++i) block.push_back(static_cast<std::uint8_t>(i * 7));
        }
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    return bytes;
}

std::vector<NamedInput> makeInputs() {
    std::mt19937 random(kInputSeed);
    std::vector<NamedInput> inputs;
    // The inputs without random bytes draw nothing from the generator.
    inputs.push_back({"Empty", {}});
    inputs.push_back({"OneByte", {0x5a}});
    inputs.push_back({"OneValueRepeated", Bytes(1000, 'a')});
    Bytes everyValue(256);
    for (std::size_t value = 0; value < everyValue.size(); ++value) everyValue[value] = static_cast<std::uint8_t>(255 - value);
    inputs.push_back({"All256Values", everyValue});
    inputs.push_back({"EnglishText", englishText(5000, random)});
    inputs.push_back({"RandomBytes", randomBytes(20000, random)});
    inputs.push_back({"FibonacciCounts", fibonacciBytes(random)});
    inputs.push_back({"Mixed3MB", mixedBytes(3'000'000, random)});
    return inputs;
}

}  // namespace

const std::vector<NamedInput>& apiInputs() {
    // Built on the first call, and never changed afterwards.
    static const std::vector<NamedInput> inputs = makeInputs();
    return inputs;
}

std::vector<std::span<const std::uint8_t>> piecesOf(std::span<const std::uint8_t> bytes, const Split& split) {
    std::vector<std::span<const std::uint8_t>> pieces;
    // An empty stream gives one empty piece here, but no pieces under the other splits.
    if (split.pieceBytes == 0) {
        pieces.push_back(bytes);
        return pieces;
    }
    // Seeded anew on each call, so the same bytes and split give the same pieces.
    std::mt19937 random(kInputSeed);
    for (std::size_t at = 0; at < bytes.size();) {
        // For 1024 this is a remainder by 2049, so 0 to 2048. A size of 0 adds an empty piece and
        // leaves the position where it is.
        std::size_t size = split.random ? random() % (2 * split.pieceBytes + 1) : split.pieceBytes;
        size = std::min(size, bytes.size() - at);
        pieces.push_back(bytes.subspan(at, size));
        at += size;
    }
    return pieces;
}

const Bytes& inputNamed(const std::string& name) {
    for (const NamedInput& input : apiInputs()) {
        if (input.name == name) return input.bytes;
    }
    throw std::logic_error("no input " + name);
}

std::function<std::size_t(std::uint64_t, std::span<std::uint8_t>)> readerOf(const Bytes& input) {
    return [&input](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        // Nothing read means the end. Returning here also keeps the subtraction below from
        // wrapping.
        if (offset >= input.size()) return 0;
        std::size_t count = std::min<std::size_t>(into.size(), input.size() - static_cast<std::size_t>(offset));
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), count, into.begin());
        return count;
    };
}

WordPair countsFileWords(const std::string& countsFile, const std::string& line) {
    // The newline and the space make the name match a whole word at the start of a line; the first
    // line of the file is therefore never found.
    std::size_t at = countsFile.find("\n" + line + " ");
    if (at == std::string::npos) return {};
    at += line.size() + 2;
    // The words are eight hex digits each with one space between, so the second starts 9
    // characters after the first. stoul throws on text that is not a number.
    return {static_cast<std::uint32_t>(std::stoul(countsFile.substr(at, 8), nullptr, 16)),
            static_cast<std::uint32_t>(std::stoul(countsFile.substr(at + 9, 8), nullptr, 16))};
}

ByteCounts countEach(std::span<const std::uint8_t> bytes) {
    ByteCounts counts{};
    for (std::uint8_t byte : bytes) ++counts[byte];
    return counts;
}

}  // namespace huffcrypt::testing
