// The C API as a C caller drives it (CApiCases.c, compiled as C99): on every input of the table,
// in pieces of several sizes, on one thread and on three, the encodings must be the reference
// encoder's and the decodings the input; every failure a status, the same status in the error,
// and a message; every status a name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/CApiCases.h"
#include "api/Inputs.h"
#include "api/Reference.h"
#include "api/ThreadedInputTest.h"

namespace huffcrypt::testing {
namespace {

// Pieces of these sizes (0: all at once); a size that is not a whole word splits the words.
constexpr std::size_t kPieceSizes[] = {0, 1, 3, 4093};

// Value-initialising the result leaves zero in whatever the two copies do not set. The copies run
// over the source arrays' lengths, so the C arrays must hold at least as many words: eight for the
// key and two for the IV.
huffcrypt_settings cSettings(const CipherSettings& settings) {
    huffcrypt_settings own{};
    std::copy(settings.key.begin(), settings.key.end(), own.key);
    std::copy(settings.iv.begin(), settings.iv.end(), own.iv);
    return own;
}

// Joined bytes, released at the end of the scope.
struct Buffer {
    capi_buffer buffer;
    explicit Buffer(std::size_t limit = SIZE_MAX) : buffer(capi_buffer_with_limit(limit)) {}
    ~Buffer() { capi_buffer_free(&buffer); }
    // The bytes come from malloc and the destructor frees them, so a copied Buffer would free the
    // same memory twice.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // A copy, so the result stays valid after the buffer is freed.
    Bytes bytes() const { return Bytes(buffer.bytes, buffer.bytes + buffer.size); }
};

// The pair starts with NULL pointers, which capi_pair_free takes, so an encoding that fails or
// never runs can still leave the scope normally.
struct PairOwner {
    capi_pair pair{};
    ~PairOwner() { capi_pair_free(&pair); }
    // A std::string must not be built from a null pointer, so a pair without a counts file gives
    // an empty text.
    std::string countsFile() const { return pair.counts_file == nullptr ? "" : pair.counts_file; }
    Bytes encoded() const { return Bytes(pair.encoded, pair.encoded + pair.encoded_size); }
};

class CApiInputTest : public ThreadedInputTest {};

// Each input is combined with each thread count, which gives test names such as Empty_1Threads and
// Empty_3Threads.
INSTANTIATE_TEST_SUITE_P(Inputs, CApiInputTest, ::testing::Combine(::testing::ValuesIn(apiInputs()), ::testing::Values(1U, 3U)),
                         threadedName);

// Decoding starts from the reference and not from the encoding made just before it, so an encoder
// and a decoder that share a mistake cannot agree with each other. Only the decoding takes the
// thread count; capi_encode has no such argument.
TEST_P(CApiInputTest, EncodingsAreTheReferenceAndDecodeBack) {
    const huffcrypt_settings settings = cSettings(kSettings);
    const Bytes reference = referenceEncoding(input(), kSettings);
    const ByteCounts counts = countEach(input());
    for (std::size_t pieceSize : kPieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceSize) + " bytes");
        ByteCounts counted{};
        capi_count(input().data(), input().size(), pieceSize, counted.data());
        EXPECT_EQ(counted, counts);
        // The length must be known from the counts alone. For the empty input every count is zero
        // and the reference has no bytes, so this asks for 0 and not UINT64_MAX.
        EXPECT_EQ(capi_output_bytes(counts.data()), reference.size());

        Buffer encoded;
        huffcrypt_error error{};
        ASSERT_EQ(capi_encode(input().data(), input().size(), pieceSize, &settings, &encoded.buffer, &error), HUFFCRYPT_OK)
            << error.message;
        // Comparing inside EXPECT_TRUE reports a mismatch without listing elements of the two
        // vectors.
        EXPECT_TRUE(encoded.bytes() == reference);

        Buffer decoded;
        ASSERT_EQ(capi_decode(counts.data(), reference.data(), reference.size(), pieceSize, threads(), &settings, &decoded.buffer,
                              &error),
                  HUFFCRYPT_OK)
            << error.message;
        EXPECT_TRUE(decoded.bytes() == input());
    }
}

// The same input is encoded twice with the same arguments. Each result must be right by itself,
// and the two must still differ, because every pair gets an IV of its own.
TEST_P(CApiInputTest, PairRoundTrip) {
    const huffcrypt_settings settings = cSettings(kSettings);
    PairOwner first, second;
    huffcrypt_error error{};
    ASSERT_EQ(capi_encode_pair(input().data(), input().size(), &settings, threads(), &first.pair, &error), HUFFCRYPT_OK)
        << error.message;
    ASSERT_EQ(capi_encode_pair(input().data(), input().size(), &settings, threads(), &second.pair, &error), HUFFCRYPT_OK)
        << error.message;
    for (const PairOwner* pair : {&first, &second}) {
        CipherSettings underIv = kSettings;
        // The pair is encoded under the IV named in its counts file, not the one in the settings,
        // so the reference has to be made again under that IV; the key stays the same.
        underIv.iv = countsFileWords(pair->countsFile(), "iv");
        EXPECT_TRUE(pair->encoded() == referenceEncoding(input(), underIv));
        Buffer decoded;
        ASSERT_EQ(capi_decode_pair(pair->pair.encoded, pair->pair.encoded_size, pair->pair.counts_file,
                                   std::strlen(pair->pair.counts_file), &settings, threads(), &decoded.buffer, &error),
                  HUFFCRYPT_OK)
            << error.message;
        EXPECT_TRUE(decoded.bytes() == input());
    }
    // countsFileWords gives zeros when there is no iv line, so this also fails if both files lack
    // one.
    EXPECT_NE(countsFileWords(first.countsFile(), "iv"), countsFileWords(second.countsFile(), "iv"));
    EXPECT_NE(first.countsFile(), second.countsFile());
}

// The text every failure is made on.
const Bytes& text() { return inputNamed("EnglishText"); }

// The counts file with the tag's last hex digit changed in its lowest bit (still a hex digit).
void flipLastTagDigit(std::string& countsFile) {
    static const std::string kDigits = "0123456789abcdef";
    // The file ends in a newline after the tag, so the digit is the last character but one. The
    // tag has to be the last line.
    char& digit = countsFile[countsFile.size() - 2];
    // Flipping the lowest bit of the digit's index stays within 0 to 15: '6' becomes '7', and 'f'
    // (15) becomes 'e' (14). The digit must be lowercase, as in kDigits.
    digit = kDigits[kDigits.find(digit) ^ 1];
}

// One way to fail, with what it must report. The call can be made repeatedly and gets its buffer
// from the test, which is how limit takes effect.
struct CFailure {
    std::string name;
    // Makes the failing calls into the buffer, reporting through error.
    std::function<huffcrypt_status(capi_buffer& out, huffcrypt_error* error)> call;
    huffcrypt_status status;
    // Empty accepts whatever the message says, as long as there is one.
    std::string messageStart = "";
    std::size_t limit = SIZE_MAX;  // of the buffer the sink writes to
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the object.
void PrintTo(const CFailure& failure, std::ostream* out) { *out << failure.name; }

std::vector<CFailure> cFailures() {
    // These are static because the returned calls run after this function has ended: they hold the
    // settings by reference and use the reference and the counts without capturing them.
    static const huffcrypt_settings settings = cSettings(kSettings);
    static const huffcrypt_settings otherKey = cSettings(kOtherKey);
    static const huffcrypt_settings otherIv = cSettings(kOtherIv);
    static const Bytes reference = referenceEncoding(text(), kSettings);
    static const ByteCounts counts = countEach(text());
    // Builds a call without making it. The decoder gets the counts directly and no counts file, so
    // there is no tag to check and the failures are those the decoder finds itself.
    auto decodeEncoding = [](Bytes encoded, const huffcrypt_settings& under, unsigned threads) {
        return [=, &under](capi_buffer& out, huffcrypt_error* error) {
            return capi_decode(counts.data(), encoded.data(), encoded.size(), 1000, threads, &under, &out, error);
        };
    };
    // The text's pair, changed by `change` before it is decoded under `under`.
    auto decodeChangedPair = [](std::function<void(Bytes&, std::string&)> change, const huffcrypt_settings& under) {
        return [=, &under](capi_buffer& out, huffcrypt_error* error) {
            PairOwner pair;
            // The pair is made anew on each call, so a change made for one case cannot reach
            // another.
            huffcrypt_status made = capi_encode_pair(text().data(), text().size(), &settings, 1, &pair.pair, error);
            if (made != HUFFCRYPT_OK) return made;
            // Copies let the change replace or resize either part; the sizes passed on below are
            // read after it.
            Bytes encoded = pair.encoded();
            std::string countsFile = pair.countsFile();
            change(encoded, countsFile);
            return capi_decode_pair(encoded.data(), encoded.size(), countsFile.data(), countsFile.size(), &under, 1, &out, error);
        };
    };
    ByteCounts otherCounts = counts;
    // The code is made for one more 'e' than the text holds, so the encoder is promised a byte
    // that never comes.
    otherCounts['e'] += 1;
    ByteCounts pastLimit{};
    // The two counts add up to 2^63, which 64 bits hold without wrapping, so the refusal cannot
    // come from a total that wrapped to something small.
    pastLimit['a'] = std::uint64_t{1} << 62;
    pastLimit['b'] = std::uint64_t{1} << 62;

    // Pair cases come first, then encoder cases. AnotherKey differs from the right key in one bit
    // only, and must be told apart from a changed pair: wrong key, not tampered.
    std::vector<CFailure> failures = {
        {"BitFlippedInTheEncoding", decodeChangedPair([](Bytes& encoded, std::string&) { encoded[100] ^= 1; }, settings),
         HUFFCRYPT_TAMPERED},
        {"TagChanged", decodeChangedPair([](Bytes&, std::string& file) { flipLastTagDigit(file); }, settings),
         HUFFCRYPT_TAMPERED},
        {"AnotherKey", decodeChangedPair([](Bytes&, std::string&) {}, otherKey), HUFFCRYPT_WRONG_KEY},
        {"GarbageCountsFile", decodeChangedPair([](Bytes&, std::string& file) { file = "garbage\n"; }, settings),
         HUFFCRYPT_MALFORMED_COUNTS_FILE, "line "},
        {"Version1CountsFile",
         decodeChangedPair([](Bytes&, std::string& file) { file = "huffcrypt-counts 1\n61 3\n"; }, settings),
         HUFFCRYPT_UNAUTHENTICATED},
        {"EncoderFedOtherBytes",
         [=](capi_buffer& out, huffcrypt_error* error) {
             return capi_encode_counted(otherCounts.data(), text().data(), text().size(), 0, &settings, &out, error);
         },
         HUFFCRYPT_INPUT_CHANGED},
        {"CountsPastTheLimit",
         [=](capi_buffer& out, huffcrypt_error* error) {
             return capi_encode_counted(pastLimit.data(), text().data(), text().size(), 0, &settings, &out, error);
         },
         HUFFCRYPT_INVALID_ARGUMENT},
        {"EncoderSinkStops",
         [](capi_buffer& out, huffcrypt_error* error) {
             // A limit of 0 makes the sink refuse the first piece that has any bytes.
             return capi_encode(text().data(), text().size(), 7, &settings, &out, error);
         },
         HUFFCRYPT_CALLBACK_FAILED, "", 0},
    };
    // Failures must come out the same whether the decoder works on one thread or on three, so each
    // case is added for both.
    for (unsigned threads : {1U, 3U}) {
        std::string on = "_" + std::to_string(threads) + "Threads";
        // The counts fix the encoding's length, so one byte too few and one too many are both the
        // wrong length, whatever the bytes are.
        Bytes shorter(reference.begin(), reference.end() - 1);
        Bytes longer = reference;
        longer.push_back(0);
        failures.push_back({"DecoderFedOneByteFewer" + on, decodeEncoding(shorter, settings, threads), HUFFCRYPT_WRONG_LENGTH});
        failures.push_back({"DecoderFedOneByteMore" + on, decodeEncoding(longer, settings, threads), HUFFCRYPT_WRONG_LENGTH});
        // The other IV differs in a single bit. The length is still right, so the fault has to
        // show in the decoded bits.
        failures.push_back({"DecoderUnderAnotherIv" + on, decodeEncoding(reference, otherIv, threads), HUFFCRYPT_CORRUPT});
        failures.push_back({"DecoderSinkStopsAtOnce" + on, decodeEncoding(reference, settings, threads),
                            HUFFCRYPT_CALLBACK_FAILED, "", 0});
        // The text has 5000 bytes, so the sink takes at most 2500 before it refuses a piece.
        failures.push_back({"DecoderSinkStopsHalfWay" + on, decodeEncoding(reference, settings, threads),
                            HUFFCRYPT_CALLBACK_FAILED, "", text().size() / 2});
    }
    return failures;
}

class CApiFailureTest : public ::testing::TestWithParam<CFailure> {};

INSTANTIATE_TEST_SUITE_P(Cases, CApiFailureTest, ::testing::ValuesIn(cFailures()),
                         [](const ::testing::TestParamInfo<CFailure>& testCase) { return testCase.param.name; });

// The message is a NUL-terminated text within the error.
std::string messageOf(const huffcrypt_error& error) {
    // The search is bounded by the array's size, so a message without its NUL is not read past the
    // end.
    const char* end = static_cast<const char*>(std::memchr(error.message, '\0', sizeof error.message));
    return end == nullptr ? "(not terminated)" : std::string(error.message, end);
}

TEST_P(CApiFailureTest, StatusAndMessage) {
    const CFailure& failure = GetParam();
    Buffer out(failure.limit);
    huffcrypt_error error{};
    EXPECT_EQ(failure.call(out.buffer, &error), failure.status) << huffcrypt_status_name(error.status) << ": " << error.message;
    EXPECT_EQ(error.status, failure.status);
    std::string message = messageOf(error);
    EXPECT_FALSE(message.empty());
    // substr shortens to what there is, so a message shorter than the expected start fails the
    // comparison and does not throw.
    EXPECT_EQ(message.substr(0, failure.messageStart.size()), failure.messageStart) << message;
    // A sink that asked to stop is not called again.
    EXPECT_EQ(out.buffer.calls_after_stopped, 0U);
    // Shows that the status came from the sink's refusal and not from some other failure.
    if (failure.status == HUFFCRYPT_CALLBACK_FAILED) {
        EXPECT_TRUE(out.buffer.stopped);
    }

    // Without an error to fill, the status alone.
    Buffer again(failure.limit);
    // A fresh buffer is needed, since the first one keeps its bytes and its stopped flag.
    EXPECT_EQ(failure.call(again.buffer, nullptr), failure.status);
}

class CApiNullTest : public ::testing::TestWithParam<std::size_t> {};

// The indices 0 to count - 1, taken from the C side's own count, so a case added there runs
// without a change here.
std::vector<std::size_t> nullCases() {
    std::vector<std::size_t> cases(capi_null_case_count());
    for (std::size_t which = 0; which < cases.size(); ++which) cases[which] = which;
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, CApiNullTest, ::testing::ValuesIn(nullCases()),
                         [](const ::testing::TestParamInfo<std::size_t>& testCase) { return std::string(capi_null_case_name(testCase.param)); });

TEST_P(CApiNullTest, InvalidArgumentWithAMessage) {
    huffcrypt_error error{};
    EXPECT_EQ(capi_null_case(GetParam(), &error), HUFFCRYPT_INVALID_ARGUMENT);
    EXPECT_EQ(error.status, HUFFCRYPT_INVALID_ARGUMENT);
    EXPECT_FALSE(messageOf(error).empty());
    // The status must not depend on having an error to fill.
    EXPECT_EQ(capi_null_case(GetParam(), nullptr), HUFFCRYPT_INVALID_ARGUMENT);
}

TEST(CApiNamesTest, EveryStatusHasItsOwnName) {
    std::set<std::string> names;
    // The loop and the count below rely on the statuses running without gaps from HUFFCRYPT_OK,
    // which is 0, to HUFFCRYPT_CALLBACK_FAILED, the last one. A status added after it means
    // changing both.
    for (int status = HUFFCRYPT_OK; status <= HUFFCRYPT_CALLBACK_FAILED; ++status) {
        const char* name = huffcrypt_status_name(static_cast<huffcrypt_status>(status));
        ASSERT_NE(name, nullptr) << status;
        EXPECT_NE(std::string(name), "") << status;
        names.insert(name);
    }
    // A set drops duplicates, so its size reaches the number of statuses only if no two share a
    // name.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(HUFFCRYPT_CALLBACK_FAILED + 1));
    EXPECT_STREQ(huffcrypt_status_name(HUFFCRYPT_TAMPERED), "tampered");
    // A value no status has still names something, and no status's name.
    const char* unknown = huffcrypt_status_name(static_cast<huffcrypt_status>(HUFFCRYPT_CALLBACK_FAILED + 1));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(names.count(unknown), 0U);
    EXPECT_STREQ(huffcrypt_version(), "1.0.0");
}

}  // namespace
}  // namespace huffcrypt::testing
