// The C++ API as a caller sees it, from its public header alone: counting, the code, the
// streaming and threaded encoders, the decoder, the pair sealed and checked, on every input of
// the table, split into pieces every way, on one thread and on three. Every encoding must be the
// reference encoder's, byte for byte; every decoding the input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <huffcrypt/huffcrypt.hpp>

#include "api/Inputs.h"
#include "api/Reference.h"
#include "api/ThreadedInputTest.h"

namespace huffcrypt::testing {
namespace {

ByteSink appendTo(Bytes& out) {
    return [&out](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
}

CipherSettings withIv(const WordPair& iv) {
    CipherSettings settings = kSettings;
    settings.iv = iv;
    return settings;
}

class ApiInputTest : public ::testing::TestWithParam<NamedInput> {};

INSTANTIATE_TEST_SUITE_P(Inputs, ApiInputTest, ::testing::ValuesIn(apiInputs()),
                         [](const ::testing::TestParamInfo<NamedInput>& testCase) { return testCase.param.name; });

class ApiThreadedInputTest : public ThreadedInputTest {};

INSTANTIATE_TEST_SUITE_P(Inputs, ApiThreadedInputTest, ::testing::Combine(::testing::ValuesIn(apiInputs()), ::testing::Values(1U, 3U)),
                         threadedName);

TEST_P(ApiInputTest, CountsAndCodeLengthsOfEverySplit) {
    const Bytes& input = GetParam().bytes;
    const ByteCounts expected = countEach(input);
    PassChecksum whole;
    whole.add(input);
    for (const Split& split : kSplits) {
        SCOPED_TRACE(std::string(split.name) + ", seed " + std::to_string(kInputSeed));
        ByteCounter counter;
        PassChecksum checksum;
        for (std::span<const std::uint8_t> piece : piecesOf(input, split)) {
            counter.add(piece);
            checksum.add(piece);
        }
        EXPECT_EQ(counter.counts(), expected);
        EXPECT_EQ(counter.total(), input.size());
        EXPECT_EQ(checksum.value(), whole.value());
    }

    Code code(expected);
    EXPECT_EQ(code.counts(), expected);
    EXPECT_EQ(code.inputBytes(), input.size());
    std::uint64_t codeBits = 0;
    for (unsigned value = 0; value < 256; ++value) {
        codeBits += expected[value] * code.codeLength(static_cast<std::uint8_t>(value));
        if (expected[value] == 0) {
            EXPECT_EQ(code.codeLength(static_cast<std::uint8_t>(value)), 0U) << value;
        }
    }
    EXPECT_EQ(code.codeBits(), codeBits);
    EXPECT_EQ(code.outputBytes(), (codeBits + 31) / 32 * 4);
    EXPECT_EQ(code.outputBytes(), referenceEncoding(input, kSettings).size());
}

TEST_P(ApiInputTest, StreamingEncoderOfEverySplitIsTheReference) {
    const Bytes& input = GetParam().bytes;
    const Bytes reference = referenceEncoding(input, kSettings);
    Code code(countEach(input));
    for (const Split& split : kSplits) {
        SCOPED_TRACE(std::string(split.name) + ", seed " + std::to_string(kInputSeed));
        Bytes encoded;
        Encoder encoder(code, kSettings, appendTo(encoded));
        for (std::span<const std::uint8_t> piece : piecesOf(input, split)) encoder.write(piece);
        encoder.finish();
        EXPECT_TRUE(encoded == reference);
    }
}

TEST_P(ApiThreadedInputTest, ParallelPassesAndEncodeBytesAreTheReference) {
    const Bytes reference = referenceEncoding(input(), kSettings);
    ParallelPasses passes(threads());
    ByteCounts counts{};
    std::uint64_t progressed = 0;
    PassResult first = passes.count(readerOf(input()), counts, [&](std::uint64_t bytes) { progressed += bytes; });
    EXPECT_EQ(counts, countEach(input()));
    EXPECT_EQ(first.bytes, input().size());
    EXPECT_EQ(progressed, input().size());
    PassChecksum checksum;
    checksum.add(input());
    EXPECT_EQ(first.checksum, checksum.value());

    // A second count on the same threads adds to the counts it is given.
    passes.count(readerOf(input()), counts);
    for (unsigned value = 0; value < 256; ++value) EXPECT_EQ(counts[value], 2 * countEach(input())[value]) << value;

    Code code(countEach(input()));
    Bytes encoded, observed;
    progressed = 0;
    PassResult second = passes.encode(
        readerOf(input()), code, kSettings, appendTo(encoded), [&](std::uint64_t bytes) { progressed += bytes; },
        appendTo(observed));
    EXPECT_TRUE(encoded == reference);
    EXPECT_TRUE(observed == reference);
    EXPECT_EQ(second.bytes, first.bytes);
    EXPECT_EQ(second.checksum, first.checksum);
    EXPECT_EQ(progressed, input().size());

    EXPECT_TRUE(encodeBytes(input(), kSettings, threads()) == reference);
}

TEST_P(ApiThreadedInputTest, DecoderOfEverySplitGivesTheInputBack) {
    const Bytes reference = referenceEncoding(input(), kSettings);
    Code code(countEach(input()));
    for (const Split& split : kSplits) {
        SCOPED_TRACE(std::string(split.name) + ", seed " + std::to_string(kInputSeed));
        Bytes decoded;
        Decoder decoder(code, kSettings, appendTo(decoded), threads());
        for (std::span<const std::uint8_t> piece : piecesOf(reference, split)) decoder.write(piece);
        decoder.finish();
        EXPECT_TRUE(decoded == input()) << decoded.size() << " bytes decoded of " << input().size();
    }
}

// A decoder that reads its bytes itself gives what one written to does: from the first byte, and
// after bytes written to it; on the test's threads (through its chunk), and on six, where the
// keystream is applied on a thread of its own (straight into its pieces).
TEST_P(ApiThreadedInputTest, DecoderReadingItsOwnBytesGivesTheInputBack) {
    const Bytes reference = referenceEncoding(input(), kSettings);
    Code code(countEach(input()));
    for (unsigned threads : {threads(), 6U}) {
        for (std::size_t writtenFirst : {std::size_t{0}, std::min<std::size_t>(1, reference.size()), reference.size() / 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(writtenFirst) + " bytes written first");
            Bytes decoded;
            Decoder decoder(code, kSettings, appendTo(decoded), threads);
            decoder.write(std::span(reference).first(writtenFirst));
            decoder.write(readerOf(reference), reference.size());
            decoder.finish();
            EXPECT_TRUE(decoded == input()) << decoded.size() << " bytes decoded of " << input().size();
        }
    }
}

TEST_P(ApiThreadedInputTest, PairRoundTripWithFreshIvAndSalt) {
    const Bytes reference = referenceEncoding(input(), kSettings);
    Pair pair = encodePair(input(), kSettings, threads());
    CountsFile file = CountsFile::parse(pair.countsFile);
    EXPECT_EQ(file.version(), 2);
    EXPECT_EQ(file.text(), pair.countsFile);
    EXPECT_TRUE(file.keyHolds(kSettings));
    EXPECT_FALSE(file.keyHolds(kOtherKey));
    EXPECT_EQ(file.unsealedCounts(kSettings), countEach(input()));
    // The encoding is the reference's under the IV the counts file names.
    EXPECT_TRUE(pair.encoded == referenceEncoding(input(), withIv(file.iv())));
    EXPECT_TRUE(decodePair(pair.encoded, pair.countsFile, kSettings, threads()) == input());

    Pair again = encodePair(input(), kSettings, threads());
    CountsFile againFile = CountsFile::parse(again.countsFile);
    EXPECT_NE(againFile.iv(), file.iv());
    EXPECT_NE(countsFileWords(again.countsFile, "salt"), countsFileWords(pair.countsFile, "salt"));
    if (!reference.empty()) {
        EXPECT_TRUE(again.encoded != pair.encoded);
    }
    EXPECT_TRUE(decodePair(again.encoded, again.countsFile, kSettings, threads()) == input());

    Pair underSettingsIv = encodePair(input(), kSettings, threads(), true);
    EXPECT_TRUE(underSettingsIv.encoded == reference);
    EXPECT_EQ(CountsFile::parse(underSettingsIv.countsFile).iv(), kSettings.iv);
    EXPECT_TRUE(decodePair(underSettingsIv.encoded, underSettingsIv.countsFile, kSettings, threads()) == input());
}

TEST_P(ApiInputTest, SealerAndCheckByHandAgreeWithThePairFunctions) {
    const Bytes& input = GetParam().bytes;
    const ByteCounts counts = countEach(input);
    Pair pair = encodePair(input, kSettings);
    CountsFile file = CountsFile::parse(pair.countsFile);
    for (const Split& split : kSplits) {
        SCOPED_TRACE(std::string(split.name) + ", seed " + std::to_string(kInputSeed));
        PairSealer sealer(withIv(file.iv()), countsFileWords(pair.countsFile, "salt"), counts);
        for (std::span<const std::uint8_t> piece : piecesOf(pair.encoded, split)) sealer.add(piece);
        EXPECT_EQ(sealer.finish().text(), pair.countsFile);

        PairCheck check(file, kSettings);
        for (std::span<const std::uint8_t> piece : piecesOf(pair.encoded, split)) check.add(piece);
        EXPECT_EQ(check.finish(), counts);
    }

    // A pair sealed by hand over the reference encoding is one decodePair takes.
    const Bytes reference = referenceEncoding(input, kSettings);
    PairSealer sealer(kSettings, {0x9e3779b9, 0x7f4a7c15}, counts);
    sealer.add(reference);
    std::string countsFile = sealer.finish().text();
    EXPECT_EQ(CountsFile::parse(countsFile).iv(), kSettings.iv);
    EXPECT_EQ(countsFileWords(countsFile, "salt"), (WordPair{0x9e3779b9, 0x7f4a7c15}));
    EXPECT_TRUE(decodePair(reference, countsFile, kSettings) == input);
}

// A decoding's checking pass on threads holds where check.add given the same bytes in order
// holds, and fails where it fails: at lengths around the 16-byte blocks of the tag and the
// 256 KiB pieces the threads share out, with any one byte changed. The tag covers the bytes, not
// whether they are an encoding, so any bytes sealed as a pair will do.
TEST(ApiCheckingPassTest, OnThreadsAsCheckAddInOrder) {
    constexpr std::uint64_t kPiece = 256 * 1024;
    const Bytes& bytes = inputNamed("Mixed3MB");
    ByteCounts counts{};
    counts['a'] = 3;
    counts['b'] = 4;
    auto holds = [&](const CountsFile& file, const Bytes& encoded, std::uint64_t size, unsigned threads) {
        PairCheck check(file, kSettings);
        ParallelPasses(threads).check(readerOf(encoded), size, check);
        try {
            return check.finish() == counts;
        } catch (const Error& failure) {
            EXPECT_EQ(failure.status(), Status::kTampered) << failure.what();
            return false;
        }
    };
    for (std::uint64_t size : {kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 16, 3 * kPiece + 31, std::uint64_t{17}}) {
        const Bytes encoded(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        PairSealer sealer(kSettings, {5, 6}, counts);
        sealer.add(encoded);
        const CountsFile file = sealer.finish();
        PassChecksum checksum;
        checksum.add(encoded);
        for (unsigned threads : {2U, 3U, 5U}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
            PairCheck check(file, kSettings);
            PassResult pass = ParallelPasses(threads).check(readerOf(encoded), size, check);
            EXPECT_EQ(pass.bytes, size);
            EXPECT_EQ(pass.checksum, checksum.value());
            EXPECT_EQ(check.finish(), counts);
            for (std::uint64_t at : {std::uint64_t{0}, size / 2, size - 17, size - 1}) {
                Bytes changed = encoded;
                changed[static_cast<std::size_t>(at)] ^= 0x40;
                EXPECT_FALSE(holds(file, changed, size, threads)) << "byte " << at << " changed";
            }
        }
    }
    // The pass takes the whole encoding: it refuses a check that had bytes, and a check it had
    // refuses more.
    PairSealer sealer(kSettings, {5, 6}, counts);
    sealer.add(bytes);
    const CountsFile file = sealer.finish();
    PairCheck begun(file, kSettings);
    begun.add(std::span(bytes).first(16));
    EXPECT_THROW(ParallelPasses(3).check(readerOf(bytes), bytes.size(), begun), std::logic_error);
    PairCheck checked(file, kSettings);
    ParallelPasses(3).check(readerOf(bytes), bytes.size(), checked);
    EXPECT_THROW(checked.add(std::span(bytes).first(16)), std::logic_error);
}

// Objects share nothing: two threads, each with its own code, encoder, decoder and pair, on
// different inputs at once, give each input's own bytes.
TEST(ApiConcurrencyTest, TwoThreadsWithTheirOwnObjects) {
    struct Work {
        const Bytes* input;
        Bytes reference;
        bool streamedRight = true, decodedRight = true, pairRight = true;
        std::string failure;
    };
    std::vector<Work> works;
    for (const char* name : {"EnglishText", "FibonacciCounts"}) works.push_back({&inputNamed(name), referenceEncoding(inputNamed(name), kSettings)});
    auto run = [](Work& work) {
        try {
            for (int round = 0; round < 4; ++round) {
                Code code(countEach(*work.input));
                Bytes encoded, decoded;
                Encoder encoder(code, kSettings, appendTo(encoded));
                for (std::span<const std::uint8_t> piece : piecesOf(*work.input, kSplits[3])) encoder.write(piece);
                encoder.finish();
                work.streamedRight = work.streamedRight && encoded == work.reference;
                Decoder decoder(code, kSettings, appendTo(decoded), 3);
                decoder.write(encoded);
                decoder.finish();
                work.decodedRight = work.decodedRight && decoded == *work.input;
                Pair pair = encodePair(*work.input, kSettings, 3);
                work.pairRight = work.pairRight && decodePair(pair.encoded, pair.countsFile, kSettings, 3) == *work.input;
            }
        } catch (const std::exception& failure) {
            work.failure = failure.what();
        }
    };
    std::thread first(run, std::ref(works[0]));
    std::thread second(run, std::ref(works[1]));
    first.join();
    second.join();
    for (const Work& work : works) {
        EXPECT_EQ(work.failure, "");
        EXPECT_TRUE(work.streamedRight);
        EXPECT_TRUE(work.decodedRight);
        EXPECT_TRUE(work.pairRight);
    }
}

TEST(ApiVersionTest, VersionAndThreadCounts) {
    EXPECT_STREQ(versionString(), "1.0.0");
    EXPECT_GE(threadsFor(0), 1U);
    EXPECT_LE(threadsFor(0), kMaxThreads);
    EXPECT_EQ(threadsFor(3), 3U);
    EXPECT_EQ(threadsFor(1000), kMaxThreads);
    EXPECT_EQ(threadsForInput(8, 1), 1U);
}

}  // namespace
}  // namespace huffcrypt::testing
