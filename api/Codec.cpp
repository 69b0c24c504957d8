// The public codec: counting, the code, the encoders and the decoder, over encoder/ and decoder/.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/Internals.h"
#include "cipher/Keystream.h"
#include "common/ByteChecksum.h"
#include "decoder/PieceDecoder.h"
#include "encoder/ByteHistogram.h"
#include "encoder/ParallelEncoder.h"
#include "encoder/StreamEncoder.h"
#include "encoder/WordEncryption.h"
#include "huffcrypt/huffcrypt.hpp"
#include "pair/CountsFile.h"

namespace huffcrypt {

namespace {

std::uint64_t checkedTotal(const ByteCounts& counts) {
    return rethrowAs(Status::kInvalidArgument, [&] { return countsTotal(counts, ""); });
}

std::uint64_t checkedCodeBits(const HuffmanTree& tree, const ByteCounts& counts) {
    std::optional<std::uint64_t> bits = codeBitsFor(PackedCodeTable(tree.codeTable()), counts);
    if (!bits) throw Error(Status::kInvalidArgument, "the counts' code bits overflow 64 bits");
    return *bits;
}

// Decoding threads for a request as on the command line (0: one per core).
unsigned decodingThreads(unsigned requested) { return requested == 1 ? 1 : ParallelEncoder::threadsFor(requested); }

}  // namespace

const char* versionString() { return HUFFCRYPT_VERSION; }

unsigned threadsFor(unsigned requested) { return ParallelEncoder::threadsFor(requested); }

unsigned threadsForInput(unsigned threads, std::uint64_t size) { return ParallelEncoder::threadsForInput(threads, size); }

struct ByteCounter::State {
    ByteHistogram histogram;
};

ByteCounter::ByteCounter() : state_(std::make_unique<State>()) {}
ByteCounter::~ByteCounter() = default;
void ByteCounter::add(std::span<const std::uint8_t> bytes) { state_->histogram.add(bytes); }
ByteCounts ByteCounter::counts() const { return state_->histogram.counts(); }
std::uint64_t ByteCounter::total() const { return state_->histogram.total(); }

Code::Tables::Tables(const ByteCounts& source)
    : counts(source), inputBytes(checkedTotal(source)), tree(frequencyTableOf(source)),
      tables(tree.codeTable(), source, CodeTables::pairsFor(inputBytes)), codeBits(checkedCodeBits(tree, source)) {}

Code::Code(const ByteCounts& counts) : tables_(std::make_unique<Tables>(counts)) {}
Code::~Code() = default;
const ByteCounts& Code::counts() const { return tables_->counts; }
std::uint64_t Code::inputBytes() const { return tables_->inputBytes; }
std::uint64_t Code::codeBits() const { return tables_->codeBits; }
std::uint64_t Code::outputBytes() const { return wholeWordBytes(tables_->codeBits); }

unsigned Code::codeLength(std::uint8_t value) const {
    if (tables_->trivial()) return 0;
    const CodeTable& codes = tables_->tree.codeTable();
    auto found = codes.find(value);
    return found == codes.end() ? 0 : static_cast<unsigned>(found->second.size());
}

namespace {

// The encoder's buffer no larger than the whole output: a small file's encoding then neither
// maps nor clears the 256 KiB a large one uses. The bytes are the same for any buffer.
StreamEncoder::Tuning tuningFor(const Code& code) {
    StreamEncoder::Tuning tuning;
    tuning.bufferBytes = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(code.outputBytes(), 64, StreamEncoder::kDefaultBufferBytes));
    return tuning;
}

}  // namespace

struct Encoder::State {
    State(const Code& of, const CipherSettings& settings, ByteSink out)
        : code(of), encoder(of.tables().tables, settings, std::move(out), tuningFor(of)) {}

    const Code& code;
    StreamEncoder encoder;
    std::uint64_t written = 0;
};

Encoder::Encoder(const Code& code, const CipherSettings& settings, ByteSink sink)
    : state_(std::make_unique<State>(code, settings, std::move(sink))) {}
Encoder::~Encoder() = default;

void Encoder::write(std::span<const std::uint8_t> bytes) {
    state_->encoder.encode(bytes);
    state_->written += bytes.size();
}

void Encoder::finish() {
    state_->encoder.finish();
    if (!state_->encoder.allBytesHadCodes() || state_->written != state_->code.inputBytes()) {
        throw Error(Status::kInputChanged, "the bytes encoded are not those the code was built from");
    }
}

struct PassChecksum::State {
    PieceChecksum checksum;
};

PassChecksum::PassChecksum() : state_(std::make_unique<State>()) {}
PassChecksum::~PassChecksum() = default;
void PassChecksum::add(std::span<const std::uint8_t> bytes) { state_->checksum.add(bytes); }
std::uint64_t PassChecksum::value() const { return state_->checksum.value(); }

struct ParallelPasses::State {
    explicit State(unsigned threads) : encoder(threads) {}
    ParallelEncoder encoder;
};

ParallelPasses::ParallelPasses(unsigned threads) : state_(std::make_unique<State>(threads)) {}
ParallelPasses::~ParallelPasses() = default;

namespace {

// The passes report to a progress callable that is always there: one the caller left empty
// reports to nothing.
ParallelEncoder::Progress progressOrNone(const ParallelPasses::Progress& progress) {
    if (progress) return progress;
    return [](std::uint64_t) {};
}

template <typename Pass>
PassResult runPass(Pass&& pass) {
    try {
        ParallelPass done = pass();
        return {done.bytes, done.checksum};
    } catch (const ParallelEncoder::InputChanged&) {
        throw Error(Status::kInputChanged, "the input changed");
    }
}

}  // namespace

PassResult ParallelPasses::count(const Reader& read, ByteCounts& counts, const Progress& progress) {
    return runPass([&] { return state_->encoder.count(read, counts, progressOrNone(progress)); });
}

PassResult ParallelPasses::encode(const Reader& read, const Code& code, const CipherSettings& settings, const ByteSink& sink,
                                  const Progress& progress, const ByteSink& observer) {
    PassResult done = runPass([&] {
        return state_->encoder.encode(read, code.tables().tables, settings, sink, progressOrNone(progress), observer);
    });
    // A value without a code stops the pass; another number of bytes shows only at its end.
    if (done.bytes != code.inputBytes()) {
        throw Error(Status::kInputChanged, "the bytes encoded are not those the code was built from");
    }
    return done;
}

PassResult ParallelPasses::check(const Reader& read, std::uint64_t size, PairCheck& check, const Progress& progress) {
    PairTag& tag = check.state_->tag;
    Poly1305Partial wholeBlocks;
    std::vector<std::uint8_t> tail;
    PassResult done = runPass([&] { return state_->encoder.tag(read, size, tag.key(), wholeBlocks, tail, progressOrNone(progress)); });
    tag.addTaggedApart(wholeBlocks, tail);
    return done;
}

// A code of two values or more decodes through the pieces and the keystream; a trivial one has
// no code bits, and its bytes are the counts' one value repeated.
struct Decoder::State {
    State(const Code& of, const CipherSettings& settings, ByteSink out, unsigned threads)
        : code(of), expectedBytes(of.outputBytes()), sink(std::move(out)) {
        if (of.tables().trivial()) return;
        keystream.emplace(settings, true);
        // The keystream applied in each piece of the decoder, on a thread of its own from four
        // decoding threads on: below that the threads there are have little time to spare
        // (doc/performance.md, "Decoding").
        PieceTransform decrypt{[this](std::span<std::uint32_t> words) { applyKeystreamToStreamBytes(*keystream, words); }, 4};
        decoder.emplace(of.tables().tree, of.codeBits(), sink, decodingThreads(threads), PieceDecoderTuning{}, std::move(decrypt));
        decoder->limitCounts(of.counts());
    }

    void writeTrivial() {
        const HuffmanNode* root = code.tables().tree.root();
        if (root == nullptr) return;
        std::vector<std::uint8_t> repeated(64 * 1024, static_cast<std::uint8_t>(root->symbol));
        for (std::uint64_t left = code.counts()[static_cast<std::size_t>(root->symbol)]; left > 0;) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, repeated.size()));
            sink(std::span(repeated).first(take));
            left -= take;
        }
    }

    const Code& code;
    std::uint64_t expectedBytes;
    std::uint64_t received = 0;
    ByteSink sink;
    // What write(read, size) reads into where it does not read into the pieces: 64 KiB, or as
    // little as a small encoding needs. Made with the decoder: one made at the first such read
    // was slower to read into, for no cause found (one thread, 100 MiB of random bytes,
    // interleaved: 244 against 206 ms).
    std::vector<std::uint8_t> chunk =
        std::vector<std::uint8_t>(static_cast<std::size_t>(std::clamp<std::uint64_t>(expectedBytes, 4096, 64 * 1024)));
    std::optional<Keystream> keystream;  // before the decoder, whose threads apply it
    std::optional<PieceDecoder> decoder;
};

Decoder::Decoder(const Code& code, const CipherSettings& settings, ByteSink sink, unsigned threads)
    : state_(std::make_unique<State>(code, settings, std::move(sink), threads)) {}
Decoder::~Decoder() = default;

void Decoder::write(std::span<const std::uint8_t> encoded) {
    State& state = *state_;
    // Bytes past the length the counts give are counted, not decoded: finish refuses them.
    std::uint64_t room = state.received < state.expectedBytes ? state.expectedBytes - state.received : 0;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, encoded.size()));
    state.received += encoded.size();
    if (state.decoder && take > 0) state.decoder->decode(encoded.first(take));
}

void Decoder::write(const ParallelPasses::Reader& read, std::uint64_t size) {
    State& state = *state_;
    if (!state.decoder || !state.decoder->transformsApart()) {
        // Where the thread that reads also applies the keystream (or decodes), reads into a
        // chunk that stays in its cache, and the copy from there into the pieces, took less
        // than reads straight into the pieces (one thread, 100 MiB of random bytes: the
        // kernel's copies 18 ms and the copying 12 against 56; doc/performance.md, "Decoding").
        std::vector<std::uint8_t>& chunk = state.chunk;
        while (state.received < size) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - state.received));
            std::size_t got = read(state.received, std::span(chunk).first(want));
            write(std::span<const std::uint8_t>(chunk).first(got));
            if (got < want) return;  // the encoding ends here
        }
        return;
    }
    while (state.received < size) {
        std::span<std::uint8_t> into;
        if (state.received < state.expectedBytes) into = state.decoder->room();
        if (into.empty()) {
            // Past the length the counts give (or after a thread's failure): counted, not read.
            state.decoder->decode({});
            state.received = size;
            return;
        }
        into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - state.received)));
        std::size_t got = read(state.received, into);
        state.decoder->added(got);
        state.received += got;
        if (got < into.size()) return;  // the encoding ends here
    }
}

void Decoder::finish() {
    State& state = *state_;
    auto mismatch = [](const std::string& what) { return Error(Status::kCorrupt, "wrong key, IV or counts file (" + what + ")"); };
    if (state.received != state.expectedBytes) {
        throw Error(Status::kWrongLength, std::to_string(state.received) + " bytes, but the counts make " +
                                              std::to_string(state.expectedBytes));
    }
    if (!state.decoder) {
        state.writeTrivial();
        return;
    }
    bool whole = state.decoder->finish();
    if (state.decoder->exceededCounts()) throw mismatch("a byte value decoded more often than the counts say");
    if (!whole) throw mismatch("the codes do not end where the counts say, followed by 0 bits");
    if (state.decoder->decodedCounts() != state.code.counts()) throw mismatch("the decoded bytes have other counts");
}

}  // namespace huffcrypt
