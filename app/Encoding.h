#pragma once

// One encoding run from INPUT to OUTPUT, and what it owns: the input file (with its copy, when it
// can be read only once), the output file (with its temporary file), the cipher settings and the
// progress line. Everything it holds is released, and the temporary file removed, when it returns
// or throws.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "KeyFile.h"
#include "Progress.h"
#include "io/OutputFile.h"

namespace huffcrypt {

struct SharedRunSettings;

struct EncodeOptions {
    bool progress = true;  // the progress line, where stderr is a terminal
    bool durable = false;  // the new OUTPUT on the disk before returning
    unsigned threads = 1;  // 1: one thread; more, or 0 (one per core): ParallelPasses
    std::string countsPath;  // not empty: the input's byte counts go there too, committed with OUTPUT
    bool settingsIv = false;  // with countsPath: the settings' IV rather than a fresh one
    bool unauthenticated = false;  // decoding: a version 1 counts file, which has no tag, is taken
    // For a run among many: told of the bytes every pass reads, as the progress line is, so that
    // one line covers all the runs. It may throw to stop the run, which then ends as a failed
    // one does (no new file, no temporary file).
    std::function<void(std::uint64_t bytes)> bytesRead;
    // Not null: INPUT must be this file (its device and inode), as the caller found it when it
    // chose the file; anything else opened under that path fails the run before it reads.
    const struct stat* expectedInput = nullptr;
    // Not null: the key and the umask, read once for this run and those beside it.
    const SharedRunSettings* shared = nullptr;
};

// Refuses INPUT (as opened) that is not options.expectedInput, where one is given.
// @throws std::runtime_error "INPUT: ...".
void requireExpectedInput(const struct stat& opened, const EncodeOptions& options, const std::string& inputPath);

// The progress line's style for a run with these options: none where a file that carries the
// run's data (OUTPUT, the counts file) is the terminal the line would be drawn on.
Progress::Style progressStyle(const EnvironmentLookup& environment, const EncodeOptions& options,
                              std::initializer_list<const OutputFile*> data);

// Encodes INPUT into OUTPUT with the settings the environment names: counts INPUT's bytes in one
// pass, builds the code, encodes and encrypts in a second pass, checks that INPUT did not change,
// and makes OUTPUT the new file. "-" as INPUT is standard input, "-" as OUTPUT standard output.
// With options.countsPath, the data is encrypted under a fresh IV (the settings' with
// options.settingsIv), and the authenticated counts file (CountsFileV2.h, with a fresh salt) is
// written there and committed with OUTPUT (OutputFile::commitTogether); without it the settings'
// IV is used, and there must be one.
// @return whether the encoding went to the open standard output.
// @throws std::system_error or std::runtime_error with the text "PATH: reason"; INPUT that changed
//         while it was read is a RunError (RunError.h) with Status::kInputChanged.
bool encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                const EncodeOptions& options = {});

}  // namespace huffcrypt
