// Every failure of the C++ API as the status a caller acts on and a message that says why (and
// names no key), from its public header alone: a changed pair, another key, a counts file that is
// not one, an encoding of another length, another IV, an input that changed between the passes,
// a version 1 counts file, counts past the limit; and the caller's own exceptions passed through
// as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <huffcrypt/huffcrypt.hpp>

#include "api/Inputs.h"
#include "api/Reference.h"

namespace huffcrypt::testing {
namespace {

// The text the failures are made on: a few KiB, many codes of several lengths.
const Bytes& text() { return inputNamed("EnglishText"); }

ByteSink discard() {
    return [](std::span<const std::uint8_t>) {};
}

// The text's pair under the test settings' IV.
Pair textPair(unsigned threads) { return encodePair(text(), kSettings, threads, true); }

// The counts file with one hex digit of a line changed in its lowest bit (still a hex digit).
std::string withDigitFlipped(std::string countsFile, const std::string& line, std::size_t digit) {
    std::size_t at = countsFile.find("\n" + line + " ") + line.size() + 2 + digit;
    static const std::string kDigits = "0123456789abcdef";
    countsFile[at] = kDigits[kDigits.find(countsFile[at]) ^ 1];
    return countsFile;
}

Bytes withBitFlipped(Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x10;
    return bytes;
}

// A pair whose encoding was changed and whose counts file was then sealed again over it: a pair
// whose tag holds, of an encoding of another length than its counts give.
void decodeResealed(const Bytes& encoded, unsigned threads) {
    Pair pair = textPair(threads);
    PairSealer sealer(kSettings, countsFileWords(pair.countsFile, "salt"), countEach(text()));
    sealer.add(encoded);
    decodePair(encoded, sealer.finish().text(), kSettings, threads);
}

void decode(const Bytes& encoded, const CipherSettings& settings, unsigned threads) {
    Code code(countEach(text()));
    Decoder decoder(code, settings, discard(), threads);
    decoder.write(encoded);
    decoder.finish();
}

// The decoder reading `size` bytes itself, of which the encoding has those given.
void decodeReading(const Bytes& encoded, std::uint64_t size, unsigned threads) {
    Code code(countEach(text()));
    Decoder decoder(code, kSettings, discard(), threads);
    decoder.write(readerOf(encoded), size);
    decoder.finish();
}

void encode(const ByteCounts& counts, const Bytes& input) {
    Code code(counts);
    Encoder encoder(code, kSettings, discard());
    encoder.write(input);
    encoder.finish();
}

void encodeOnThreads(const ByteCounts& counts, const Bytes& input) {
    Code code(counts);
    ParallelPasses(3).encode(readerOf(input), code, kSettings, discard());
}

// The text's version 1 counts file, written out from its form: the header, then "hh count" for
// every value that occurs.
std::string version1Text(const Bytes& input) {
    std::string file = "huffcrypt-counts 1\n";
    ByteCounts counts = countEach(input);
    for (unsigned value = 0; value < 256; ++value) {
        if (counts[value] == 0) continue;
        char line[40];
        std::snprintf(line, sizeof line, "%02x %llu\n", value, static_cast<unsigned long long>(counts[value]));
        file += line;
    }
    return file;
}

Bytes changed(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

Bytes cut(const Bytes& bytes, std::size_t fewer) { return Bytes(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(fewer)); }

Bytes longer(Bytes bytes, std::size_t more, std::uint8_t value = 0) {
    bytes.insert(bytes.end(), more, value);
    return bytes;
}

// A first pass on three threads over an input whose first read falls short (where the input
// would end) once a read further on has begun, which gives bytes: bytes after the end.
void countWithShortFirstRead() {
    const Bytes& input = inputNamed("Mixed3MB");
    // Three threads have a piece each, so that the reads further on do come.
    if (threadsForInput(3, input.size()) != 3) throw std::logic_error("the input is too small for three pieces");
    std::mutex mutex;
    std::condition_variable readFurtherOn;
    bool furtherOnBegun = false;
    ByteCounts counts{};
    ParallelPasses(3).count(
        [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
            if (offset == 0) {
                std::unique_lock lock(mutex);
                readFurtherOn.wait(lock, [&] { return furtherOnBegun; });
                return readerOf(input)(offset, into) / 2;
            }
            {
                std::lock_guard lock(mutex);
                furtherOnBegun = true;
            }
            readFurtherOn.notify_all();
            return readerOf(input)(offset, into);
        },
        counts);
}

struct FailureCase {
    std::string name;
    std::function<void()> call;
    Status status;
    std::string messageStart = "";
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

std::vector<FailureCase> failureCases() {
    const Bytes reference = referenceEncoding(text(), kSettings);
    const std::size_t size = reference.size();
    std::vector<FailureCase> cases;
    for (unsigned threads : {1U, 3U}) {
        std::string on = "_" + std::to_string(threads) + "Threads";
        auto decodeChanged = [threads](const Bytes& encoded) { decodePair(encoded, textPair(threads).countsFile, kSettings, threads); };
        auto decodeWithFile = [threads](std::function<std::string(const std::string&)> change) {
            Pair pair = textPair(threads);
            decodePair(pair.encoded, change(pair.countsFile), kSettings, threads);
        };
        for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
            cases.push_back({"BitFlippedInTheEncodingAt" + std::to_string(at) + on,
                             [=] { decodeChanged(withBitFlipped(reference, at)); }, Status::kTampered});
        }
        cases.push_back({"EncodingCutShort" + on, [=] { decodeChanged(cut(reference, 4)); }, Status::kTampered});
        cases.push_back({"EncodingOneWordLonger" + on, [=] { decodeChanged(longer(reference, 4)); }, Status::kTampered});
        for (const char* line : {"tag", "counts", "iv"}) {
            for (std::size_t digit : {std::size_t{0}, std::size_t{7}}) {
                cases.push_back({std::string("DigitFlippedInThe_") + line + "_Line" + std::to_string(digit) + on,
                                 [=] { decodeWithFile([=](const std::string& file) { return withDigitFlipped(file, line, digit); }); },
                                 Status::kTampered});
            }
        }
        cases.push_back({"DigitFlippedInTheKeyCheck" + on,
                         [=] { decodeWithFile([](const std::string& file) { return withDigitFlipped(file, "key-check", 3); }); },
                         Status::kWrongKey});
        cases.push_back({"AnotherKey" + on,
                         [=] {
                             Pair pair = textPair(threads);
                             decodePair(pair.encoded, pair.countsFile, kOtherKey, threads);
                         },
                         Status::kWrongKey});
        cases.push_back({"ResealedOneWordShorter" + on, [=] { decodeResealed(cut(reference, 4), threads); }, Status::kWrongLength});
        cases.push_back({"ResealedOneWordLonger" + on, [=] { decodeResealed(longer(reference, 4), threads); }, Status::kWrongLength});
        cases.push_back({"DecoderFedNothing" + on, [=] { decode({}, kSettings, threads); }, Status::kWrongLength});
        cases.push_back({"DecoderFedOneByteFewer" + on, [=] { decode(cut(reference, 1), kSettings, threads); }, Status::kWrongLength});
        cases.push_back({"DecoderFedOneByteMore" + on, [=] { decode(longer(reference, 1), kSettings, threads); }, Status::kWrongLength});
        cases.push_back({"DecoderFedOneWordMore" + on, [=] { decode(longer(reference, 4), kSettings, threads); }, Status::kWrongLength});
        cases.push_back({"DecoderReadingOneByteFewer" + on,
                         [=] { decodeReading(cut(reference, 1), reference.size(), threads); }, Status::kWrongLength});
        cases.push_back({"DecoderReadingOneWordMore" + on,
                         [=] { decodeReading(longer(reference, 4), reference.size() + 4, threads); }, Status::kWrongLength});
        cases.push_back({"DecoderUnderAnotherIv" + on, [=] { decode(reference, kOtherIv, threads); }, Status::kCorrupt});
        cases.push_back({"DecoderUnderAnotherKey" + on, [=] { decode(reference, kOtherKey, threads); }, Status::kCorrupt});
        cases.push_back({"Version1WithoutAsking" + on, [=] { decodePair(reference, version1Text(text()), kSettings, threads); },
                         Status::kUnauthenticated});
        cases.push_back({"Version1UnderAnotherIv" + on,
                         [=] { decodePair(reference, version1Text(text()), kOtherIv, threads, true); }, Status::kCorrupt});
    }

    const ByteCounts counts = countEach(text());
    const std::string goodFile = textPair(1).countsFile;
    const std::string garbage[][2] = {
        {"Empty", ""},
        {"NotACountsFile", "hello\n"},
        {"Version3", "huffcrypt-counts 3\n"},
        {"CutShort", goodFile.substr(0, goodFile.size() / 2)},
        {"CarriageReturns", "huffcrypt-counts 1\r\n61 3\r\n"},
        {"Version1CountNotANumber", "huffcrypt-counts 1\n61 three\n"},
        {"Version1ValuesOutOfOrder", "huffcrypt-counts 1\n62 1\n61 1\n"},
        {"Version1PastTheLimit", "huffcrypt-counts 1\n61 9223372036854775807\n62 1\n"},
    };
    for (const auto& [name, file] : garbage) {
        cases.push_back({std::string("Malformed") + name, [file = file] { CountsFile::parse(file); },
                         Status::kMalformedCountsFile, "line "});
        cases.push_back({std::string("DecodePairOfMalformed") + name, [=, file = file] { decodePair(reference, file, kSettings); },
                         Status::kMalformedCountsFile, "line "});
    }

    cases.push_back({"EncoderFedAValueWithoutACode", [=] { encode(counts, changed(text(), 10, 0x01)); }, Status::kInputChanged});
    cases.push_back({"EncoderFedOneByteFewer", [=] { encode(counts, cut(text(), 1)); }, Status::kInputChanged});
    cases.push_back({"EncoderFedOneByteMore", [=] { encode(counts, longer(text(), 1, 'e')); }, Status::kInputChanged});
    cases.push_back({"EncoderFedNothing", [=] { encode(counts, {}); }, Status::kInputChanged});
    cases.push_back({"ThreadsFedAValueWithoutACode", [=] { encodeOnThreads(counts, changed(text(), 10, 0x01)); },
                     Status::kInputChanged});
    cases.push_back({"ThreadsFedOneByteFewer", [=] { encodeOnThreads(counts, cut(text(), 1)); }, Status::kInputChanged});
    cases.push_back({"ThreadsFedOneByteMore", [=] { encodeOnThreads(counts, longer(text(), 1, 'e')); }, Status::kInputChanged});
    cases.push_back({"ThreadsReadBytesAfterTheEnd", countWithShortFirstRead, Status::kInputChanged});
    // The checking pass is told the encoding's size; an input of another is one that changed.
    auto checkOnThreads = [](std::int64_t more) {
        Pair pair = textPair(3);
        PairCheck check(CountsFile::parse(pair.countsFile), kSettings);
        ParallelPasses(3).check(readerOf(pair.encoded), static_cast<std::uint64_t>(static_cast<std::int64_t>(pair.encoded.size()) - more),
                                check);
    };
    cases.push_back({"CheckingPassOfAShorterInput", [=] { checkOnThreads(-1); }, Status::kInputChanged});
    cases.push_back({"CheckingPassOfALongerInput", [=] { checkOnThreads(1); }, Status::kInputChanged});

    ByteCounts pastLimit{};
    pastLimit['a'] = std::uint64_t{1} << 62;
    pastLimit['b'] = std::uint64_t{1} << 62;
    ByteCounts wrapping{};
    wrapping[0] = kMaxCountsTotal;
    wrapping[255] = kMaxCountsTotal;
    ByteCounts oneOver{};
    oneOver[7] = kMaxCountsTotal;
    oneOver[8] = 1;
    for (const auto& [name, tooMany] : {std::pair{"TwoHalves", pastLimit}, std::pair{"Wrapping", wrapping}, std::pair{"OneOver", oneOver}}) {
        cases.push_back({std::string("CodeOfCountsPastTheLimit") + name, [counts = tooMany] { Code code(counts); },
                         Status::kInvalidArgument});
    }
    cases.push_back({"PairCheckOfSealedCountsPastTheLimit",
                     [=] {
                         PairSealer sealer(kSettings, {1, 2}, pastLimit);
                         CountsFile file = sealer.finish();
                         PairCheck check(file, kSettings);
                         check.finish();
                     },
                     Status::kInvalidArgument});
    cases.push_back({"PairCheckOfVersion1", [] { PairCheck check(CountsFile::parse(version1Text(text())), kSettings); },
                     Status::kInvalidArgument});
    cases.push_back({"PairCheckUnderAnotherKey", [=] { PairCheck check(CountsFile::parse(goodFile), kOtherKey); }, Status::kWrongKey});
    cases.push_back({"UnsealedCountsUnderAnotherKey", [=] { CountsFile::parse(goodFile).unsealedCounts(kOtherKey); },
                     Status::kWrongKey});
    cases.push_back({"IvOfVersion1", [=] { CountsFile::parse(version1Text(text())).iv(); }, Status::kInvalidArgument});
    cases.push_back({"PlainCountsOfVersion2", [=] { CountsFile::parse(goodFile).plainCounts(); }, Status::kInvalidArgument});
    return cases;
}

class ApiFailureTest : public ::testing::TestWithParam<FailureCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, ApiFailureTest, ::testing::ValuesIn(failureCases()), [](const ::testing::TestParamInfo<FailureCase>& testCase) { return testCase.param.name; });

TEST_P(ApiFailureTest, StatusAndMessage) {
    const FailureCase& failure = GetParam();
    try {
        failure.call();
        FAIL() << "no failure";
    } catch (const Error& error) {
        EXPECT_EQ(error.status(), failure.status) << error.what();
        std::string message = error.what();
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.substr(0, failure.messageStart.size()), failure.messageStart) << message;
        // No key material: not one of the key's words, as the counts file would spell them.
        for (std::uint32_t word : kSettings.key) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(word));
            EXPECT_EQ(message.find(hex), std::string::npos) << message;
        }
    }
}

// What a failing case must not refuse: a version 1 pair asked for, and counts at the limit.
TEST(ApiLimitsTest, Version1WhenAskedAndCountsAtTheLimit) {
    const Bytes reference = referenceEncoding(text(), kSettings);
    for (unsigned threads : {1U, 3U}) {
        EXPECT_TRUE(decodePair(reference, version1Text(text()), kSettings, threads, true) == text()) << threads;
    }
    ByteCounts atLimit{};
    atLimit['a'] = std::uint64_t{1} << 62;
    atLimit['b'] = (std::uint64_t{1} << 62) - 1;
    Code code(atLimit);
    EXPECT_EQ(code.inputBytes(), kMaxCountsTotal);
    EXPECT_EQ(code.codeBits(), kMaxCountsTotal);
    EXPECT_EQ(code.outputBytes(), (kMaxCountsTotal + 31) / 32 * 4);
}

// The caller's own exception, out of a sink, an observer or a reader, reaches the caller as it
// was thrown, from whichever thread called it; the objects can then be destroyed.
struct CallerStop {
    int where;
};

TEST(ApiCallerExceptionTest, PassesThroughUnchanged) {
    const Bytes& input = inputNamed("Mixed3MB");
    const Bytes reference = referenceEncoding(input, kSettings);
    const ByteCounts counts = countEach(input);
    auto throwing = [](int where) { return [where](std::span<const std::uint8_t>) { throw CallerStop{where}; }; };
    auto throwingReader = [](int where) {
        return [where](std::uint64_t, std::span<std::uint8_t>) -> std::size_t { throw CallerStop{where}; };
    };
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"Encoder's sink", [&] {
             Code code(counts);
             Encoder encoder(code, kSettings, throwing(0));
             encoder.write(input);
             encoder.finish();
         }},
        {"Decoder's sink, 1 thread", [&] {
             Code code(counts);
             Decoder decoder(code, kSettings, throwing(1), 1);
             decoder.write(reference);
             decoder.finish();
         }},
        {"Decoder's sink, 3 threads", [&] {
             Code code(counts);
             Decoder decoder(code, kSettings, throwing(2), 3);
             decoder.write(reference);
             decoder.finish();
         }},
        {"ParallelPasses' sink", [&] {
             Code code(counts);
             ParallelPasses(3).encode(readerOf(input), code, kSettings, throwing(3));
         }},
        {"ParallelPasses' observer", [&] {
             Code code(counts);
             ParallelPasses(3).encode(readerOf(input), code, kSettings, discard(), {}, throwing(4));
         }},
        {"ParallelPasses' reader counting", [&] {
             ByteCounts ignored{};
             ParallelPasses(3).count(throwingReader(5), ignored);
         }},
        {"ParallelPasses' reader encoding", [&] {
             Code code(counts);
             ParallelPasses(3).encode(throwingReader(6), code, kSettings, discard());
         }},
        {"Decoder's reader, 6 threads", [&] {
             Code code(counts);
             Decoder decoder(code, kSettings, discard(), 6);
             decoder.write(throwingReader(7), reference.size());
             decoder.finish();
         }},
        {"ParallelPasses' reader checking", [&] {
             PairSealer sealer(kSettings, {1, 2}, counts);
             sealer.add(reference);
             PairCheck check(sealer.finish(), kSettings);
             ParallelPasses(3).check(throwingReader(8), reference.size(), check);
         }},
    };
    for (std::size_t at = 0; at < calls.size(); ++at) {
        SCOPED_TRACE(calls[at].first);
        try {
            calls[at].second();
            ADD_FAILURE() << "nothing thrown";
        } catch (const CallerStop& stop) {
            EXPECT_EQ(stop.where, static_cast<int>(at));
        } catch (const std::exception& other) {
            ADD_FAILURE() << "another exception: " << other.what();
        }
    }
}

// An encoder or decoder left before finish, as by a caller that gave up, is destroyed at once
// (its threads stopped, nothing leaked: the sanitizer build shows what is).
TEST(ApiCallerExceptionTest, LeftBeforeFinish) {
    const Bytes& input = inputNamed("Mixed3MB");
    const Bytes reference = referenceEncoding(input, kSettings);
    Code code(countEach(input));
    {
        Encoder encoder(code, kSettings, discard());
        encoder.write(std::span(input).first(input.size() / 2));
    }
    // Six: the keystream applied on a thread of its own, which is stopped too.
    for (unsigned threads : {1U, 3U, 6U}) {
        Decoder decoder(code, kSettings, discard(), threads);
        decoder.write(std::span(reference).first(reference.size() / 2));
    }
}

}  // namespace
}  // namespace huffcrypt::testing
