#pragma once

// What an encoding or a decoding run owns from its start, made in this order before any pass:
// INPUT opened, the run's own copy of the key (wiped however the run ends), OUTPUT found. Which
// file is which is decided by what the kernel opened (device and inode), never by how a path is
// spelled: no file the run writes is the key file in use.

#include <memory>
#include <string>

#include "KeyFile.h"
#include "huffcrypt/types.hpp"
#include "io/InputFile.h"
#include "io/OutputFile.h"

namespace huffcrypt {

// What runs side by side (a --out-dir run) read once for all of them, since for a small file
// reading them costs more than its commit: the key as loaded, and the umask. Each run still
// takes its own copy of the key, wiped when the run ends.
struct SharedRunSettings {
    // @throws as loadCipherSettings does.
    explicit SharedRunSettings(const EnvironmentLookup& environment);
    ~SharedRunSettings();
    SharedRunSettings(const SharedRunSettings&) = delete;
    SharedRunSettings& operator=(const SharedRunSettings&) = delete;

    KeyFileInUse keyFile;  // before key, which its loading fills in
    bool hasSettingsIv = false;  // likewise
    CipherSettings key;
    mode_t umask;
};

struct RunFiles {
    // "-" as a path is standard input or output; an empty outputPath: the run writes no OUTPUT
    // (a test of a pair). Where a copy of input read once goes: TMPDIR, else /tmp.
    // outputTerminal: whether OUTPUT may be a terminal (decoded bytes; an encoding may not).
    // settingsIv: whether the run needs the IV of the settings (else hasSettingsIv tells).
    // shared: not null, the key and the umask as read for all the runs beside this one.
    // @throws as InputFile, loadCipherSettings and OutputFile do, and std::runtime_error
    // "OUTPUT: OUTPUT would be the key file in use (key file PATH)".
    RunFiles(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
             OutputFile::Terminal outputTerminal = OutputFile::Terminal::kRefused, bool settingsIv = true,
             const SharedRunSettings* shared = nullptr);
    ~RunFiles();

    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;

    // The counts file an encoding writes ("-": standard output), found as OUTPUT is; it may go to
    // a terminal (it is text). @throws as OutputFile does, and std::runtime_error "PATH: the
    // counts file would be ..." when it is the key file, INPUT or OUTPUT.
    std::unique_ptr<OutputFile> openCountsOutput(const std::string& path) const;

    // Refuses a counts file a decoding reads (what it opened) that is INPUT or OUTPUT.
    // @throws std::runtime_error "PATH: ...".
    void checkCountsInput(const struct stat& counts, const std::string& path) const;

    std::unique_ptr<InputFile> input;
    KeyFileInUse keyFile;  // before key, which its loading fills in
    bool hasSettingsIv = false;  // likewise
    CipherSettings key;
    mode_t umask;  // what new files take
    std::unique_ptr<OutputFile> output;  // null when the run writes none
};

}  // namespace huffcrypt
