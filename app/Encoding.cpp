#include "app/Encoding.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "pair/CountsFileV2.h"
#include "app/KeyMaker.h"
#include "app/Progress.h"
#include "app/io/RunFiles.h"
#include "encoder/ByteHistogram.h"
#include "encoder/ParallelEncoder.h"
#include "encoder/StreamEncoder.h"
#include "app/io/InputFile.h"
#include "app/io/OutputFile.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {

Progress::Style progressStyle(const EnvironmentLookup& environment, const EncodeOptions& options,
                              std::initializer_list<const OutputFile*> data) {
    Progress::Style style = Progress::styleFor(environment("TERM"));
    style.shown = style.shown && options.progress;
    struct stat drawnOn {};
    if (!style.shown || fstat(STDERR_FILENO, &drawnOn) != 0) return style;
    for (const OutputFile* file : data) {
        if (file == nullptr || file->replacesAFile()) continue;
        const struct stat& target = file->inPlaceStatus();
        // /dev/tty is the controlling terminal, whatever its device number.
        bool sameTerminal = S_ISCHR(target.st_mode) && S_ISCHR(drawnOn.st_mode) &&
                            (target.st_rdev == drawnOn.st_rdev || target.st_rdev == makedev(5, 0));
        if (sameTerminal) style.shown = false;
    }
    return style;
}

bool encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                const EncodeOptions& options) {
    const bool paired = !options.countsPath.empty();
    RunFiles run(inputPath, outputPath, environment, OutputFile::Terminal::kRefused, !paired);
    if (paired && options.settingsIv && !run.hasSettingsIv) {
        throw std::runtime_error("--settings-iv: the settings have no IV: set HUFFCRYPT_IV, or give the key file an iv line");
    }
    InputFile& input = *run.input;
    OutputFile& output = *run.output;
    // Every pair its own keystream: a fresh IV, unless the settings' is asked for.
    if (paired && !options.settingsIv) run.key.iv = randomWordPair();
    const CipherSettings& key = run.key;
    std::unique_ptr<OutputFile> countsFile;
    if (paired) countsFile = run.openCountsOutput(options.countsPath);
    // Whether the run's data (OUTPUT or the counts file) went to standard output.
    auto dataOnStandardOutput = [&] { return output.isStandardOutput() || (countsFile && countsFile->isStandardOutput()); };

    // The counts file, but for its tag, and the tag as OUTPUT's bytes go by.
    AuthenticatedCounts sealed;
    std::optional<PairTag> tag;
    auto seal = [&](const ByteCounts& counts) {
        if (!paired) return;
        std::array<std::uint32_t, 2> salt = randomWordPair();
        AuxiliaryStream stream(key, salt);
        sealed = sealedCounts(stream, key.iv, salt, counts);
        tag.emplace(stream, authenticatedPart(sealed));
    };
    // Makes OUTPUT, and the counts file with it, the new files.
    auto commit = [&] {
        if (!countsFile) return output.commit(options.durable);
        sealed.tag = tag->finish();
        std::string text = countsTextV2(sealed);
        countsFile->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        OutputFile::commitTogether(*countsFile, output, options.durable);
    };

    Progress progress(progressStyle(environment, options, {&output, countsFile.get()}));
    auto advance = [&](std::uint64_t bytes) { progress.advance(bytes); };
    // Threads cost their making even where they find nothing to do: one byte on every core of
    // the 15-core machine took 3.2 ms, against 2.3 ms on one thread.
    unsigned threads = options.threads == 1 ? 1 : ParallelEncoder::threadsFor(options.threads);
    threads = ParallelEncoder::threadsForInput(threads, input.size());
    ParallelEncoder parallel(threads);
    ParallelEncoder::Reader readAt = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        return input.readAt(offset, into);
    };

    // A pass on threads knows no file name: a change it finds is reported here, as one thread
    // reports it.
    auto onThreads = [&](const auto& pass) {
        try {
            ParallelPass done = pass();
            input.recordPass(done.bytes, done.checksum);
            return done.bytes;
        } catch (const ParallelEncoder::InputChanged&) {
            input.failChanged();
        }
    };

    ByteCounts counts{};
    progress.startPass(0, "counting", input.size());
    std::uint64_t countedBytes = 0;
    if (threads > 1 && input.readableAt()) {
        countedBytes = onThreads([&] { return parallel.count(readAt, counts, advance); });
    } else {
        // One thread, or input that can be read only once: its first pass also keeps the copy
        // that a second pass on threads reads.
        ByteHistogram histogram;
        countedBytes = input.readAll([&](std::span<const std::uint8_t> chunk) {
            histogram.add(chunk);
            progress.advance(chunk.size());
        });
        counts = histogram.counts();
    }
    HuffmanTree tree(frequencyTableOf(counts));
    CodeTables tables(tree.codeTable(), counts, CodeTables::pairsFor(countedBytes));
    seal(counts);
    auto writeOutput = [&](std::span<const std::uint8_t> bytes) { output.write(bytes); };
    auto addToTag = [&](std::span<const std::uint8_t> bytes) { tag->add(bytes); };
    auto write = [&](std::span<const std::uint8_t> bytes) {
        writeOutput(bytes);
        if (tag) addToTag(bytes);
    };
    output.reserve(tables.outputBytes());
    progress.startPass(1, "encoding", countedBytes);
    if (threads > 1) {
        // The tag beside the writing, on a thread of its own from three threads on.
        ParallelEncoder::Sink observer;
        if (tag) observer = addToTag;
        onThreads([&] { return parallel.encode(readAt, tables, key, writeOutput, advance, observer); });
        input.checkUnchanged();
        commit();
        return dataOnStandardOutput();
    }
    StreamEncoder encoder(tables, key, write);
    input.readAll([&](std::span<const std::uint8_t> chunk) {
        encoder.encode(chunk);
        progress.advance(chunk.size());
    });
    encoder.finish();
    if (!encoder.allBytesHadCodes()) input.failChanged();
    input.checkUnchanged();
    commit();
    return dataOnStandardOutput();
}

}  // namespace huffcrypt
