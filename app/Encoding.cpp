#include "Encoding.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "Progress.h"
#include "huffcrypt/huffcrypt.hpp"
#include "io/InputFile.h"
#include "io/OutputFile.h"
#include "io/RunFiles.h"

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

void requireExpectedInput(const struct stat& opened, const EncodeOptions& options, const std::string& inputPath) {
    const struct stat* expected = options.expectedInput;
    if (expected == nullptr || (opened.st_dev == expected->st_dev && opened.st_ino == expected->st_ino)) return;
    throw std::runtime_error(inputPath + ": is no longer the file that was found there (replaced during the run)");
}

bool encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                const EncodeOptions& options) {
    const bool paired = !options.countsPath.empty();
    RunFiles run(inputPath, outputPath, environment, OutputFile::Terminal::kRefused, !paired, options.shared);
    requireExpectedInput(run.input->status(), options, inputPath);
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

    // The counts file, sealed with a fresh salt once the counts are known, its tag taken as
    // OUTPUT's bytes go by.
    std::optional<PairSealer> sealer;
    auto seal = [&](const ByteCounts& counts) {
        if (paired) sealer.emplace(key, randomWordPair(), counts);
    };
    // Makes OUTPUT, and the counts file with it, the new files.
    auto commit = [&] {
        if (!countsFile) return output.commit(options.durable);
        std::string text = sealer->finish().text();
        countsFile->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // A crash between the two files' links loses nothing a rerun cannot make again while
        // INPUT is a file that stays (not a pipe, whose bytes are gone).
        bool remade = S_ISREG(input.status().st_mode);
        OutputFile::commitTogether(*countsFile, output, options.durable,
                                   remade ? OutputFile::NewPair::kRemadeByRerun : OutputFile::NewPair::kKeptWhole);
    };

    Progress progress(progressStyle(environment, options, {&output, countsFile.get()}));
    auto advance = [&](std::uint64_t bytes) {
        progress.advance(bytes);
        if (options.bytesRead) options.bytesRead(bytes);
    };
    // One thread for an input too small to share: threads cost their making even where they
    // find nothing to do.
    unsigned threads = threadsForInput(threadsFor(options.threads), input.size());
    std::optional<ParallelPasses> parallel;
    if (threads > 1) parallel.emplace(threads);
    const ParallelPasses::Reader readAt = input.atOffsets();

    ByteCounts counts{};
    progress.startPass(0, "counting", input.size());
    std::uint64_t countedBytes = 0;
    if (threads > 1 && input.readableAt()) {
        countedBytes = input.passOnThreads([&] { return parallel->count(readAt, counts, advance); });
    } else {
        // One thread, or input that can be read only once: its first pass also keeps the copy
        // that a second pass on threads reads.
        ByteCounter counter;
        countedBytes = input.readAll([&](std::span<const std::uint8_t> chunk) {
            counter.add(chunk);
            advance(chunk.size());
        });
        counts = counter.counts();
    }
    Code code(counts);
    seal(counts);
    auto writeOutput = [&](std::span<const std::uint8_t> bytes) { output.write(bytes); };
    auto addToTag = [&](std::span<const std::uint8_t> bytes) { sealer->add(bytes); };
    auto write = [&](std::span<const std::uint8_t> bytes) {
        writeOutput(bytes);
        if (sealer) addToTag(bytes);
    };
    output.reserve(code.outputBytes());
    progress.startPass(1, "encoding", countedBytes);
    if (threads > 1) {
        // The tag beside the writing, on a thread of its own from three threads on.
        ByteSink observer;
        if (sealer) observer = addToTag;
        input.passOnThreads([&] { return parallel->encode(readAt, code, key, writeOutput, advance, observer); });
        input.checkUnchanged();
        commit();
        return dataOnStandardOutput();
    }
    Encoder encoder(code, key, write);
    input.readAll([&](std::span<const std::uint8_t> chunk) {
        encoder.write(chunk);
        advance(chunk.size());
    });
    // The library knows no file name: a change it finds is INPUT's.
    input.namingChanges([&] { encoder.finish(); });
    input.checkUnchanged();
    commit();
    return dataOnStandardOutput();
}

}  // namespace huffcrypt
