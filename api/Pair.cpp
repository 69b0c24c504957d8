// The public counts file and pair: the file read and made, sealed and checked, and whole pairs
// in memory, over pair/ and cipher/.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/Internals.h"
#include "cipher/AuxiliaryStream.h"
#include "cipher/Poly1305.h"
#include "common/RandomWords.h"
#include "huffcrypt/huffcrypt.hpp"
#include "pair/CountsFile.h"
#include "pair/CountsFileV2.h"

namespace huffcrypt {

namespace {

// Reads, writes, seals and checks counts files, and builds whole pairs in memory on top of that.
// encodePair counts the input, makes the code, and sends each encoded piece both to the result and
// to a PairSealer, whose finish yields the counts file with its tag. decodePair goes the other
// way: it parses the file, has PairCheck compare the key check and then the tag over the encoding,
// and builds the code and decoder from the counts it releases. Version 1 files hold plain counts
// and skip the check, so they need the caller's explicit consent.
void requireVersion2(const CountsFile& file) {
    if (file.version() != 2) throw Error(Status::kInvalidArgument, "a version 1 counts file has no key check, IV or tag");
}

}  // namespace

// The version is read first and picks the parser, so just one of plainCounts and sealed is filled
// and the other keeps its default. A std::runtime_error from either parser comes out as
// kMalformedCountsFile.
CountsFile CountsFile::parse(std::string_view text) {
    auto fields = std::make_unique<Fields>();
    rethrowAs(Status::kMalformedCountsFile, [&] {
        fields->version = countsVersion(text, "");
        if (fields->version == 1) {
            fields->plainCounts = parseCounts(text, "");
        } else {
            fields->sealed = parseCountsV2(text, "");
        }
    });
    return CountsFile(std::move(fields));
}

CountsFile::CountsFile(std::unique_ptr<Fields> fields) : fields_(std::move(fields)) {}
CountsFile::CountsFile(const CountsFile& other) : fields_(std::make_unique<Fields>(*other.fields_)) {}
CountsFile& CountsFile::operator=(const CountsFile& other) {
    // The new Fields are made before the old ones go, so a failed allocation leaves this object
    // unchanged.
    if (this != &other) fields_ = std::make_unique<Fields>(*other.fields_);
    return *this;
}
// A moved-from file holds a null fields_, which the accessors dereference, so it may be assigned
// to or destroyed but not read.
CountsFile::CountsFile(CountsFile&&) noexcept = default;
CountsFile& CountsFile::operator=(CountsFile&&) noexcept = default;
CountsFile::~CountsFile() = default;

int CountsFile::version() const { return fields_->version; }

WordPair CountsFile::iv() const {
    requireVersion2(*this);
    return fields_->sealed.iv;
}

ByteCounts CountsFile::plainCounts() const {
    if (version() != 1) throw Error(Status::kInvalidArgument, "a version 2 counts file holds its counts encrypted");
    return fields_->plainCounts;
}

// True means that the key matches the file's key check, derived with the file's salt. It says
// nothing about whether the file or the encoding changed; that takes the tag in PairCheck.
bool CountsFile::keyHolds(const CipherSettings& settings) const {
    requireVersion2(*this);
    AuxiliaryStream stream(settings, fields_->sealed.salt);
    return stream.keyCheck() == fields_->sealed.keyCheck;
}

// Checks the key but not the tag, so the counts come back unauthenticated. PairCheck::finish is
// the way to counts whose tag was compared first.
ByteCounts CountsFile::unsealedCounts(const CipherSettings& settings) const {
    requireVersion2(*this);
    AuxiliaryStream stream(settings, fields_->sealed.salt);
    if (stream.keyCheck() != fields_->sealed.keyCheck) throw Error(Status::kWrongKey, "wrong key");
    return decryptCounts(fields_->sealed.encryptedCounts, stream.countsKeystream());
}

std::string CountsFile::text() const { return version() == 1 ? countsText(fields_->plainCounts) : countsTextV2(fields_->sealed); }

struct PairSealer::State {
    // Members are built in the order they are declared, and that order matters: sealing needs the
    // stream, and the tag needs both the stream and the sealed fields it covers.
    State(const CipherSettings& settings, const WordPair& salt, const ByteCounts& counts)
        : stream(settings, salt), sealed(sealedCounts(stream, settings.iv, salt, counts)), tag(stream, authenticatedPart(sealed)) {}

    AuxiliaryStream stream;
    AuthenticatedCounts sealed;
    PairTag tag;
};

PairSealer::PairSealer(const CipherSettings& settings, const WordPair& salt, const ByteCounts& counts)
    : state_(std::make_unique<State>(settings, salt, counts)) {}
PairSealer::~PairSealer() = default;
void PairSealer::add(std::span<const std::uint8_t> encoded) { state_->tag.add(encoded); }

// The tag covers the pieces add was given, so this comes after the last of them. It is filled into
// a copy of the sealed fields, which have no finished tag until now.
CountsFile PairSealer::finish() {
    auto fields = std::make_unique<CountsFile::Fields>();
    fields->sealed = state_->sealed;
    fields->sealed.tag = state_->tag.finish();
    return CountsFile(std::move(fields));
}

PairCheck::PairCheck(const CountsFile& file, const CipherSettings& settings) {
    requireVersion2(file);
    // Comparing the key before any encoded bytes are taken lets a wrong key be reported as such,
    // rather than as a failed tag at the end.
    if (!file.keyHolds(settings)) throw Error(Status::kWrongKey, "wrong key");
    state_ = std::make_unique<State>(file.fields().sealed, settings);
}
PairCheck::~PairCheck() = default;
void PairCheck::add(std::span<const std::uint8_t> encoded) { state_->tag.add(encoded); }

ByteCounts PairCheck::finish() {
    if (!tagsEqual(state_->tag.finish(), state_->file.tag)) {
        throw Error(Status::kTampered, "OUTPUT or counts file changed: authentication failed");
    }
    // Only now, with the tag held, are the counts decrypted: nothing derived from them may be
    // used before, as its message or its time would tell about them.
    ByteCounts counts = decryptCounts(state_->file.encryptedCounts, state_->stream.countsKeystream());
    // The total is discarded: the call is made for what it refuses, so that counts it does not
    // accept are reported here.
    rethrowAs(Status::kInvalidArgument, [&] { return countsTotal(counts, ""); });
    return counts;
}

WordPair randomWordPair() {
    WordPair words{};
    randomWords(words);
    return words;
}

namespace {

// The encoding of input to sink on `threads` threads (0: one per core), from counts already made.
void encodeInMemory(std::span<const std::uint8_t> input, const Code& code, const CipherSettings& settings,
                    unsigned threads, const ByteSink& sink) {
    // A request for 1 stays 1, and 0 becomes one per core. threadsForInput then settles the number
    // with the input's size in view, so the branch below tests its answer and not the request.
    threads = threadsForInput(threads == 1 ? 1 : threadsFor(threads), input.size());
    if (threads == 1) {
        Encoder encoder(code, settings, sink);
        encoder.write(input);
        encoder.finish();
        return;
    }
    ParallelPasses passes(threads);
    passes.encode(
        [&](std::uint64_t offset, std::span<std::uint8_t> into) {
            // Must come before the subtraction below, which is unsigned and would wrap for an
            // offset past the end. 0 bytes tells the pass that the input is over.
            if (offset >= input.size()) return std::size_t{0};
            // A short read marks the end: with 100 input bytes, offset 96 and room for 16, this
            // gives 4.
            std::size_t take = std::min(into.size(), static_cast<std::size_t>(input.size() - offset));
            std::copy_n(input.data() + offset, take, into.data());
            return take;
        },
        code, settings, sink);
}

ByteCounts countsOf(std::span<const std::uint8_t> input) {
    ByteCounter counter;
    counter.add(input);
    return counter.counts();
}

}  // namespace

Pair encodePair(std::span<const std::uint8_t> input, const CipherSettings& settings, unsigned threads, bool settingsIv) {
    Code code(countsOf(input));
    KeyCopy own(settings);
    // Set before the sealer is made, because the sealer stores this IV in the counts file, and the
    // encoder must use the same one. The change is to the private copy, so the caller's settings
    // stay as they were.
    if (!settingsIv) own.settings.iv = randomWordPair();
    PairSealer sealer(own.settings, randomWordPair(), code.counts());
    Pair pair;
    // The code already knows the exact output size, so the appends below need not reallocate.
    pair.encoded.reserve(static_cast<std::size_t>(code.outputBytes()));
    encodeInMemory(input, code, own.settings, threads, [&](std::span<const std::uint8_t> bytes) {
        pair.encoded.insert(pair.encoded.end(), bytes.begin(), bytes.end());
        // The tag is fed the same pieces in the same order as the result, so it covers exactly the
        // bytes returned.
        sealer.add(bytes);
    });
    pair.countsFile = sealer.finish().text();
    return pair;
}

std::vector<std::uint8_t> decodePair(std::span<const std::uint8_t> encoded, std::string_view countsFile,
                                     const CipherSettings& settings, unsigned threads, bool unauthenticated) {
    CountsFile file = CountsFile::parse(countsFile);
    KeyCopy own(settings);
    ByteCounts counts{};
    if (file.version() == 1) {
        if (!unauthenticated) {
            throw Error(Status::kUnauthenticated, "version 1, which has no tag: nothing would show a changed or "
                                                  "mismatched pair");
        }
        counts = file.plainCounts();
    } else {
        PairCheck check(file, settings);
        check.add(encoded);
        // Throws when the tag does not match, so no code is built and nothing is decoded from a
        // changed pair.
        counts = check.finish();
        // A version 2 file brings its own IV, which replaces the caller's. With version 1 the
        // caller's IV is used.
        own.settings.iv = file.iv();
    }
    Code code(counts);
    std::vector<std::uint8_t> bytes;
    // The counts alone do not decide how much is reserved: 1000 encoded bytes reserve at most
    // 64000, even if the counts claim a billion. This is no limit on the result, which grows as
    // needed; a one-value input has 0 encoded bytes, reserves nothing and is filled in finish.
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(code.inputBytes(), encoded.size() * 64)));
    Decoder decoder(code, own.settings, [&](std::span<const std::uint8_t> piece) { bytes.insert(bytes.end(), piece.begin(), piece.end()); },
                    threads);
    decoder.write(encoded);
    // A wrong length or counts that differ throw here, and the bytes decoded so far are dropped
    // with the local vector.
    decoder.finish();
    return bytes;
}

// Gives the encoding alone, under the IV in settings. No counts file is made, so the caller must
// keep the counts and the IV to decode it.
std::vector<std::uint8_t> encodeBytes(std::span<const std::uint8_t> input, const CipherSettings& settings, unsigned threads) {
    Code code(countsOf(input));
    std::vector<std::uint8_t> encoded;
    encoded.reserve(static_cast<std::size_t>(code.outputBytes()));
    encodeInMemory(input, code, settings, threads,
                   [&](std::span<const std::uint8_t> bytes) { encoded.insert(encoded.end(), bytes.begin(), bytes.end()); });
    return encoded;
}

}  // namespace huffcrypt
