#pragma once

// One encoding run from INPUT to OUTPUT, and what it owns: the input file (with its copy, when it
// can be read only once), the output file (with its temporary file), the cipher settings and the
// progress line. Everything it holds is released, and the temporary file removed, when it returns
// or throws.

#include <initializer_list>
#include <string>

#include "KeyFile.h"
#include "Progress.h"
#include "io/OutputFile.h"

namespace huffcrypt {

struct EncodeOptions {
    bool progress = true;  // the progress line, where stderr is a terminal
    bool durable = false;  // the new OUTPUT on the disk before returning
    unsigned threads = 1;  // 1: one thread; more, or 0 (one per core): ParallelPasses
    std::string countsPath;  // not empty: the input's byte counts go there too, committed with OUTPUT
    bool settingsIv = false;  // with countsPath: the settings' IV rather than a fresh one
    bool unauthenticated = false;  // decoding: a version 1 counts file, which has no tag, is taken
};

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
// @throws std::system_error or std::runtime_error with the text "PATH: reason".
bool encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                const EncodeOptions& options = {});

}  // namespace huffcrypt
