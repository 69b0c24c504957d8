#pragma once

// What an encoding or a decoding run owns from its start, made in this order before any pass:
// INPUT opened, the run's own copy of the key (wiped however the run ends), OUTPUT found.

#include <memory>
#include <string>

#include "app/Settings.h"
#include "cipher/Rabbit.h"
#include "files/InputFile.h"
#include "files/OutputFile.h"

namespace huffcrypt {

struct RunFiles {
    // "-" as a path is standard input or output. Where a copy of input read once goes: TMPDIR,
    // else /tmp. outputTerminal: whether OUTPUT may be a terminal (decoded bytes; an encoding may
    // not). @throws as InputFile, loadCipherSettings and OutputFile do.
    RunFiles(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
             OutputFile::Terminal outputTerminal = OutputFile::Terminal::kRefused);
    ~RunFiles();

    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;

    // Another file the run writes ("-": standard output), found as OUTPUT is.
    std::unique_ptr<OutputFile> openOutput(const std::string& path,
                                           OutputFile::Terminal terminal = OutputFile::Terminal::kRefused) const;

    std::unique_ptr<InputFile> input;
    CipherSettings key;
    std::unique_ptr<OutputFile> output;
};

}  // namespace huffcrypt
