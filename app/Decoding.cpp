#include "app/Decoding.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/io/CountsInput.h"
#include "pair/CountsFileV2.h"
#include "app/Progress.h"
#include "app/io/RunFiles.h"
#include "cipher/AuxiliaryStream.h"
#include "cipher/Keystream.h"
#include "cipher/Poly1305.h"
#include "encoder/ByteHistogram.h"
#include "encoder/CodeTables.h"
#include "encoder/ParallelEncoder.h"
#include "decoder/PieceDecoder.h"
#include "encoder/WordEncryption.h"
#include "common/ThreadPool.h"
#include "app/io/InputFile.h"
#include "app/io/OutputFile.h"

namespace huffcrypt {

namespace {

std::string mismatch(const std::string& name, const std::string& what) {
    return name + ": wrong key, IV or counts file (" + what + ")";
}

// The stream's whole words, in blocks of 256 KiB, decrypted and handed to the decoder in order:
// on the reading thread, or, apart, on a thread of their own. With decoding threads the reading
// thread had set the pace, doing both: in a profile of 100 MiB of text on 13 cores its copy from
// the page cache took 42% of its time and the keystream 32%; apart, they overlap.
class DecryptingStage {
public:
    DecryptingStage(Keystream& keystream, PieceDecoder& decoder, bool apart)
        : keystream_(keystream), decoder_(decoder), apart_(apart), failure_([this] { wakeAll(); }),
          thread_(apart ? 1 : 0, failure_, [this](unsigned) { decryptBlocks(); }) {}

    ~DecryptingStage() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wakeAll();
    }

    // Takes the next bytes of the input; may wait for a free block.
    // @throws what the decrypting thread threw (the decoder's error, say).
    void add(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            std::size_t take = std::min(bytes.size(), kBlockBytes - filled_);
            if (filled_ == 0) {
                std::unique_lock lock(mutex_);
                freed_.wait(lock, [&] { return stopping() || handed_ - done_ < kBlocks; });
                if (stopping()) break;
            }
            std::memcpy(reinterpret_cast<std::uint8_t*>(block(handed_).words.get()) + filled_, bytes.data(), take);
            filled_ += take;
            bytes = bytes.subspan(take);
            if (filled_ == kBlockBytes) hand(kBlockBytes);
        }
        failure_.rethrow();
    }

    // Hands on the last whole words (bytes past them are not the stream's: the caller checks the
    // length) and waits until all are decrypted and decoded. @throws as add.
    void finish() {
        if (filled_ >= 4) hand(filled_ / 4 * 4);
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        handedBlocks_.notify_one();
        thread_.join();
        failure_.rethrow();
    }

private:
    static constexpr std::size_t kBlockBytes = 256 << 10;
    static constexpr std::uint64_t kBlocks = 4;

    struct Block {
        std::unique_ptr<std::uint32_t[]> words = std::make_unique_for_overwrite<std::uint32_t[]>(kBlockBytes / 4);
        std::size_t bytes = 0;
    };

    Block& block(std::uint64_t index) { return blocks_[static_cast<std::size_t>(index % kBlocks)]; }
    bool stopping() const { return stop_ || failure_.stopped(); }

    void hand(std::size_t bytes) {
        block(handed_).bytes = bytes;
        filled_ = 0;
        if (!apart_) {
            decrypt(block(handed_));
            ++handed_;
            ++done_;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++handed_;
        }
        handedBlocks_.notify_one();
    }

    void wakeAll() {
        { std::lock_guard lock(mutex_); }
        handedBlocks_.notify_all();
        freed_.notify_all();
    }

    // Decrypts a block's words and decodes them.
    void decrypt(Block& block) {
        std::span<std::uint32_t> words(block.words.get(), block.bytes / 4);
        applyKeystreamToStreamBytes(keystream_, words);
        decoder_.decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), block.bytes));
    }

    void decryptBlocks() {
        for (;;) {
            Block* next = nullptr;
            {
                std::unique_lock lock(mutex_);
                handedBlocks_.wait(lock, [&] { return stopping() || done_ < handed_ || ended_; });
                if (stopping() || done_ == handed_) return;
                next = &block(done_);
            }
            decrypt(*next);
            {
                std::lock_guard lock(mutex_);
                ++done_;
            }
            freed_.notify_one();
        }
    }

    Keystream& keystream_;
    PieceDecoder& decoder_;
    bool apart_;
    std::array<Block, kBlocks> blocks_;
    std::size_t filled_ = 0;  // bytes in the block being filled (the reading thread's)
    std::mutex mutex_;
    std::condition_variable handedBlocks_;  // the decrypting thread waits here
    std::condition_variable freed_;        // the reading thread
    std::uint64_t handed_ = 0;  // blocks handed on
    std::uint64_t done_ = 0;    // blocks decrypted and decoded
    bool ended_ = false;
    bool stop_ = false;
    threads::Failure failure_;
    threads::Workers thread_;
};

// The counts of a version 2 pair, once its key check and tag hold: the tag is taken over INPUT
// as it is, in a first pass, and only then are the counts decrypted. Nothing derived from them
// is used before: it would tell an attacker about the counts, by its message or its time.
ByteCounts authenticatedCounts(RunFiles& run, std::string_view text, const std::string& countsName,
                               const std::string& inputName, Progress& progress) {
    AuthenticatedCounts file = parseCountsV2(text, countsName);
    run.key.iv = file.iv;
    AuxiliaryStream stream(run.key, file.salt);
    if (stream.keyCheck() != file.keyCheck) {
        throw std::runtime_error(countsName + ": " + wrongKeyReason(run.keyFile.path));
    }
    PairTag tag(stream, authenticatedPart(file));
    progress.startPass(0, "checking", run.input->size());
    run.input->readAll([&](std::span<const std::uint8_t> chunk) {
        tag.add(chunk);
        progress.advance(chunk.size());
    });
    if (!tagsEqual(tag.finish(), file.tag)) {
        throw std::runtime_error(inputName + " with its " + countsName + ": OUTPUT or counts file changed: authentication failed");
    }
    ByteCounts counts = decryptCounts(file.encryptedCounts, stream.countsKeystream());
    countsTotal(counts, countsName);
    return counts;
}

}  // namespace

bool decodeFile(const std::string& inputPath, const std::string& outputPath, const std::string& countsPath,
                const EnvironmentLookup& environment, const EncodeOptions& options) {
    std::string inputName = inputPath == "-" ? "standard input" : inputPath;
    // A version 2 pair names its IV; only a version 1 one needs the settings'.
    RunFiles run(inputPath, outputPath, environment, OutputFile::Terminal::kAllowed, false);
    InputFile& input = *run.input;
    if (input.isTerminal()) {
        throw std::runtime_error(inputName + ": is a terminal; decoding reads an encoding, which is binary (name a file, or "
                                             "redirect from one)");
    }
    OutputFile* output = run.output.get();
    std::string text = readCountsText(countsPath, [&](const struct stat& opened) { run.checkCountsInput(opened, countsPath); });
    std::string countsName = countsFileName(countsPath);
    Progress progress(progressStyle(environment, options, {output}));

    ByteCounts counts{};
    bool twoPasses = countsVersion(text, countsName) == 2;
    if (twoPasses) {
        // Decoded bytes written in place (standard output) leave as they come: they are decoded
        // from the copy the checking pass kept, which are the bytes it verified. Elsewhere they
        // leave only at the commit, after INPUT was found unchanged since that pass.
        if (output != nullptr && !output->replacesAFile()) input.readThroughCopy();
        counts = authenticatedCounts(run, text, countsName, inputName, progress);
    } else {
        counts = parseCounts(text, countsName);
        if (!options.unauthenticated) {
            throw std::runtime_error(countsName + ": version 1, which has no tag: nothing would show a changed or "
                                                  "mismatched pair; decode it with --unauthenticated if it is yours");
        }
        if (!run.hasSettingsIv) {
            throw std::runtime_error(countsName + ": version 1 pairs are decoded under the settings' IV, and there is none: "
                                                  "set HUFFCRYPT_IV to the IV the pair was made with");
        }
        input.readOnlyOnce();
    }

    HuffmanTree tree(frequencyTableOf(counts));
    std::optional<std::uint64_t> bits = codeBitsFor(PackedCodeTable(tree.codeTable()), counts);
    if (!bits) throw std::runtime_error(countsName + ": the counts' code bits overflow 64 bits");
    std::uint64_t codeBits = *bits;
    std::uint64_t expectedBytes = wholeWordBytes(codeBits);
    // longer: INPUT (read once) went on past the bytes the counts allow, which are all that is read.
    auto wrongLength = [&](std::uint64_t bytes, bool longer = false) {
        return std::runtime_error(inputName + ": " + (longer ? "more than " + std::to_string(expectedBytes) : std::to_string(bytes)) +
                                  " bytes, but the counts file makes " + std::to_string(expectedBytes) +
                                  ": wrong counts file, or a file cut short or extended");
    };
    if (input.size() != 0 && input.size() != expectedBytes) throw wrongLength(input.size());

    std::uint64_t outputBytes = countsTotal(counts, countsName);
    // A test writes nothing.
    auto write = [&](std::span<const std::uint8_t> bytes) {
        if (output != nullptr) output->write(bytes);
    };
    if (output != nullptr) output->reserve(outputBytes);
    progress.startPass(twoPasses ? 1 : Progress::kOnlyPass, "decoding", input.size());

    // A pair whose tag held fails below only where INPUT changed since the checking pass: that
    // is then the failure to report, not the check it broke.
    try {
        // No more than the counts allow is read, and one byte more to see that INPUT goes on.
        const std::uint64_t readLimit = expectedBytes + 1;
        std::uint64_t inputBytes = 0;
        if (tree.root() == nullptr || tree.root()->isLeaf()) {
            // No bytes, or one value: there are no code bits, and the counts alone give the bytes.
            inputBytes = input.readAll([](std::span<const std::uint8_t>) {}, readLimit);
            if (inputBytes != 0) throw wrongLength(inputBytes, input.size() == 0);
            if (tree.root() != nullptr && output != nullptr) {
                std::vector<std::uint8_t> repeated(64 * 1024, static_cast<std::uint8_t>(tree.root()->symbol));
                for (std::uint64_t left = counts[static_cast<std::size_t>(tree.root()->symbol)]; left > 0;) {
                    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, repeated.size()));
                    write(std::span(repeated).first(take));
                    left -= take;
                }
            }
        } else {
            // On this thread, or on decoding threads beside a writer (the reading, the keystream
            // and the checks stay here).
            unsigned threads = options.threads == 1 ? 1 : ParallelEncoder::threadsFor(options.threads);
            PieceDecoder decoder(tree, codeBits, write, threads);
            decoder.limitCounts(counts);
            Keystream keystream(run.key, true);
            // The keystream on a thread of its own, beside the reading, from four decoding threads
            // on: below that the threads there are have little time to spare (100 MiB of text,
            // interleaved, best of 9: on 2 cores 139 -> 144 ms with it, on 3 and 4 about the same;
            // on 15, 77 -> 66 ms, random bytes 73 -> 58, skewed 49 -> 39).
            DecryptingStage decrypting(keystream, decoder, decoder.decodingThreads() >= 4);
            inputBytes = input.readAll(
                [&](std::span<const std::uint8_t> chunk) {
                    progress.advance(chunk.size());
                    decrypting.add(chunk);
                },
                readLimit);
            decrypting.finish();
            if (inputBytes != expectedBytes) throw wrongLength(inputBytes, inputBytes == readLimit);
            bool whole = decoder.finish();
            if (decoder.exceededCounts()) {
                throw std::runtime_error(mismatch(inputName, "a byte value decoded more often than the counts say"));
            }
            if (!whole) throw std::runtime_error(mismatch(inputName, "the codes do not end where the counts say, followed by 0 bits"));
            if (decoder.decodedCounts() != counts) throw std::runtime_error(mismatch(inputName, "the decoded bytes have other counts"));
        }
    } catch (const std::exception&) {
        if (twoPasses) input.checkUnchanged();
        throw;
    }
    input.checkUnchanged();
    if (output == nullptr) return false;
    output->commit(options.durable);
    return output->isStandardOutput();
}

}  // namespace huffcrypt
