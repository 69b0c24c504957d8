#include "Decoding.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "Progress.h"
#include "RunError.h"
#include "huffcrypt/huffcrypt.hpp"
#include "io/CountsInput.h"
#include "io/InputFile.h"
#include "io/OutputFile.h"
#include "io/RunFiles.h"

namespace huffcrypt {

namespace {

// The counts file's text, parsed; a failure names the file.
CountsFile parsedCounts(const std::string& text, const std::string& countsName) {
    try {
        return CountsFile::parse(text);
    } catch (const Error& failure) {
        throw RunError(failure.status(), countsName + ": " + failure.what());
    }
}

// The counts of a version 2 pair, once its key check and tag hold: the tag is taken over INPUT
// as it is, in a first pass (on threads where INPUT is read in place), and only then are the
// counts decrypted (PairCheck).
ByteCounts authenticatedCounts(RunFiles& run, const CountsFile& file, const std::string& countsName,
                               const std::string& inputName, const std::function<void(std::uint64_t)>& advance,
                               unsigned requestedThreads) {
    run.key.iv = file.iv();
    std::optional<PairCheck> check;
    try {
        check.emplace(file, run.key);
    } catch (const Error& failure) {
        if (failure.status() != Status::kWrongKey) throw;
        throw RunError(Status::kWrongKey, countsName + ": " + wrongKeyReason(run.keyFile.path));
    }
    InputFile& input = *run.input;
    unsigned threads = threadsForInput(threadsFor(requestedThreads), input.size());
    if (threads > 1 && input.readableAt()) {
        ParallelPasses passes(threads);
        input.passOnThreads([&] { return passes.check(input.atOffsets(), input.size(), *check, advance); });
    } else {
        input.readAll([&](std::span<const std::uint8_t> chunk) {
            check->add(chunk);
            advance(chunk.size());
        });
    }
    try {
        return check->finish();
    } catch (const Error& failure) {
        throw RunError(failure.status(),
                       (failure.status() == Status::kTampered ? inputName + " with its " + countsName : countsName) + ": " +
                           failure.what());
    }
}

}  // namespace

bool decodeFile(const std::string& inputPath, const std::string& outputPath, const std::string& countsPath,
                const EnvironmentLookup& environment, const EncodeOptions& options) {
    std::string inputName = inputPath == "-" ? "standard input" : inputPath;
    // A version 2 pair names its IV; only a version 1 one needs the settings'.
    RunFiles run(inputPath, outputPath, environment, OutputFile::Terminal::kAllowed, false, options.shared);
    requireExpectedInput(run.input->status(), options, inputPath);
    InputFile& input = *run.input;
    if (input.isTerminal()) {
        throw std::runtime_error(inputName + ": is a terminal; decoding reads an encoding, which is binary (name a file, or "
                                             "redirect from one)");
    }
    OutputFile* output = run.output.get();
    std::string text = readCountsText(countsPath, [&](const struct stat& opened) { run.checkCountsInput(opened, countsPath); });
    std::string countsName = countsFileName(countsPath);
    Progress progress(progressStyle(environment, options, {output}));
    auto advance = [&](std::uint64_t bytes) {
        progress.advance(bytes);
        if (options.bytesRead) options.bytesRead(bytes);
    };

    CountsFile file = parsedCounts(text, countsName);
    ByteCounts counts{};
    bool twoPasses = file.version() == 2;
    if (twoPasses) {
        // Decoded bytes written in place (standard output) leave as they come: they are decoded
        // from the copy the checking pass kept, which are the bytes it verified. Elsewhere they
        // leave only at the commit, after INPUT was found unchanged since that pass.
        if (output != nullptr && !output->replacesAFile()) input.readThroughCopy();
        progress.startPass(0, "checking", input.size());
        counts = authenticatedCounts(run, file, countsName, inputName, advance, options.threads);
    } else {
        counts = file.plainCounts();
        if (!options.unauthenticated) {
            throw RunError(Status::kUnauthenticated,
                           countsName + ": version 1, which has no tag: nothing would show a changed or mismatched pair; "
                                        "decode it with --unauthenticated if it is yours");
        }
        if (!run.hasSettingsIv) {
            throw std::runtime_error(countsName + ": version 1 pairs are decoded under the settings' IV, and there is none: "
                                                  "set HUFFCRYPT_IV to the IV the pair was made with");
        }
        input.readOnlyOnce();
    }

    std::optional<Code> code;
    try {
        code.emplace(counts);
    } catch (const Error& failure) {
        throw RunError(failure.status(), countsName + ": " + failure.what());
    }
    std::uint64_t expectedBytes = code->outputBytes();
    // longer: INPUT (read once) went on past the bytes the counts allow, which are all that is read.
    auto wrongLength = [&](std::uint64_t bytes, bool longer = false) {
        return RunError(Status::kWrongLength,
                        inputName + ": " + (longer ? "more than " + std::to_string(expectedBytes) : std::to_string(bytes)) +
                            " bytes, but the counts file makes " + std::to_string(expectedBytes) +
                            ": wrong counts file, or a file cut short or extended");
    };
    if (input.size() != 0 && input.size() != expectedBytes) throw wrongLength(input.size());

    // A test writes nothing.
    auto write = [&](std::span<const std::uint8_t> bytes) {
        if (output != nullptr) output->write(bytes);
    };
    if (output != nullptr) output->reserve(code->inputBytes());
    progress.startPass(twoPasses ? 1 : Progress::kOnlyPass, "decoding", input.size());

    // A pair whose tag held fails below only where INPUT changed since the checking pass: that
    // is then the failure to report, not the check it broke.
    try {
        // No more than the counts allow is read, and one byte more to see that INPUT goes on.
        const std::uint64_t readLimit = expectedBytes + 1;
        // On this thread, or on decoding threads beside a writer (the reading, the keystream and
        // the checks stay here).
        Decoder decoder(*code, run.key, write, options.threads);
        std::uint64_t inputBytes = 0;
        auto seen = [&](std::span<const std::uint8_t> chunk) { advance(chunk.size()); };
        if (expectedBytes > 0 && input.size() == expectedBytes && input.readableAt()) {
            // A file of the right size read in place (whose growth checkUnchanged finds): read
            // by the decoder at its offsets, on threads straight into its pieces.
            inputBytes = input.passInOrder([&](const ParallelPasses::Reader& read) { decoder.write(read, expectedBytes); }, seen);
        } else {
            inputBytes = input.readAll(
                [&](std::span<const std::uint8_t> chunk) {
                    seen(chunk);
                    decoder.write(chunk);
                },
                readLimit);
        }
        try {
            decoder.finish();
        } catch (const Error& failure) {
            if (failure.status() == Status::kWrongLength) throw wrongLength(inputBytes, inputBytes == readLimit);
            throw RunError(failure.status(), inputName + ": " + failure.what());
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
