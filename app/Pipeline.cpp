/*
 * Encodes one input in two passes: the first counts how often each byte value occurs, the second
 * writes the coded and encrypted bytes. The counts become a frequency table, a Huffman tree and
 * code tables, so the second pass cannot start until the first has ended. Both passes report to
 * one progress line, and either may run on threads. Nothing is committed until the input has been
 * checked for changes since it was counted.
 */
#include "app/Pipeline.h"

#include <unistd.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "app/CountsFile.h"
#include "app/Progress.h"
#include "cipher/SecureZero.h"
#include "encoder/ByteHistogram.h"
#include "encoder/ParallelEncoder.h"
#include "encoder/StreamEncoder.h"
#include "files/InputFile.h"
#include "files/OutputFile.h"

namespace huffcrypt {

namespace {

// Where a copy of input that can be read only once goes when it outgrows memory.
std::string spillDirectory(const EnvironmentLookup& environment) {
    // A TMPDIR that is set but empty counts as unset.
    const char* directory = environment("TMPDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

}  // namespace

bool encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                const EncodeOptions& options) {
    // The input is opened, the settings are loaded and the output is found before any pass.
    std::unique_ptr<InputFile> opened =
        inputPath == "-" ? std::make_unique<InputFile>(STDIN_FILENO, "standard input", spillDirectory(environment))
                         : std::make_unique<InputFile>(inputPath, spillDirectory(environment));
    InputFile& input = *opened;
    // The run's own copy of the key, passed to what needs it and wiped however the run ends.
    struct WipedSettings {
        CipherSettings settings;
        // Runs on a normal return and on an exception alike. As locals are destroyed in reverse
        // order, the output and the encoder, declared later, are gone before the key is wiped.
        ~WipedSettings() { secureZero(&settings, sizeof settings); }
    } key{loadCipherSettings(environment)};
    std::unique_ptr<OutputFile> found = outputPath == "-"
                                            ? std::make_unique<OutputFile>(OutputFile::StandardOutput{}, &input.status())
                                            : std::make_unique<OutputFile>(outputPath, &input.status());
    OutputFile& output = *found;
    std::unique_ptr<OutputFile> countsFile;
    if (!options.countsPath.empty()) {
        countsFile = options.countsPath == "-"
                         ? std::make_unique<OutputFile>(OutputFile::StandardOutput{}, &input.status())
                         : std::make_unique<OutputFile>(options.countsPath, &input.status());
        // Checked before the first pass, so a clash of names costs no reading of the input.
        if (countsFile->sameTarget(output)) {
            throw std::runtime_error(options.countsPath + ": the counts file would be OUTPUT itself");
        }
    }
    // Makes OUTPUT, and the counts file with it, the new files.
    auto commit = [&](const ByteCounts& counts) {
        // Without a counts file there is one file to commit. With one, its text is written first
        // and both files are then committed in a single call.
        if (!countsFile) return output.commit(options.durable);
        std::string text = countsText(counts);
        countsFile->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        OutputFile::commitTogether(*countsFile, output, options.durable);
    };

    Progress::Style style = Progress::styleFor(environment("TERM"));
    style.shown = style.shown && options.progress;
    Progress progress(style);
    auto advance = [&](std::uint64_t bytes) { progress.advance(bytes); };
    // One thread is taken as given; other values, 0 among them, go through threadsFor, and its
    // result selects the path of both passes below.
    unsigned threads = options.threads == 1 ? 1 : ParallelEncoder::threadsFor(options.threads);
    ParallelEncoder parallel(threads);
    ParallelEncoder::Reader readAt = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        return input.readAt(offset, into);
    };

    std::array<std::uint64_t, 256> counts{};
    progress.startPass(0, "counting", input.size());
    // The size known at the start may be 0, so the second pass measures its progress against the
    // bytes the first one really read.
    std::uint64_t countedBytes = 0;
    if (threads > 1 && input.readableAt()) {
        ParallelPass pass = parallel.count(readAt, counts, advance);
        input.recordPass(pass.bytes, pass.checksum);
        countedBytes = pass.bytes;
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
    CodeTables tables(tree.codeTable(), counts);
    auto write = [&](std::span<const std::uint8_t> bytes) { output.write(bytes); };
    output.reserve(tables.outputBytes());
    progress.startPass(1, "encoding", countedBytes);
    // This path reads by offset even where the first pass read the input in sequence.
    if (threads > 1) {
        try {
            ParallelPass pass = parallel.encode(readAt, tables, key.settings, write, advance);
            input.recordPass(pass.bytes, pass.checksum);
        } catch (const ParallelEncoder::InputChanged&) {
            input.failChanged();
        }
        input.checkUnchanged();
        commit(counts);
        return output.isStandardOutput();
    }
    StreamEncoder encoder(tables, key.settings, write);
    input.readAll([&](std::span<const std::uint8_t> chunk) {
        encoder.encode(chunk);
        progress.advance(chunk.size());
    });
    encoder.finish();
    // A byte value the first pass did not see has a count of 0 and so no code; meeting one now
    // means that the input differs from what was counted.
    if (!encoder.allBytesHadCodes()) input.failChanged();
    // Stands before the commit, so that an exception from it leaves the output uncommitted.
    input.checkUnchanged();
    commit(counts);
    return output.isStandardOutput();
}

}  // namespace huffcrypt
