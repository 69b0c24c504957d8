#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/Settings.h"

namespace huffcrypt {

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The whole tool: `huffcrypt [OPTIONS] INPUT OUTPUT`, `--new-key [PATH]`, `--new-iv`, `--help`
// or `--version` (see kHelp). Writes "OK" (on stderr when OUTPUT is standard output, so that the
// data stream holds the encoding alone; not at all with --quiet) or what was asked for on
// stdout, one-line messages "huffcrypt: PATH: reason" or the usage line on stderr, and returns
// the exit status. Never throws.
int runCommandLine(const std::vector<std::string>& arguments, const EnvironmentLookup& environment);

struct EncodeOptions {
    bool progress = true;  // the progress line, where stderr is a terminal
    bool durable = false;  // the new OUTPUT on the disk before returning
};

// Encodes INPUT into OUTPUT with the settings the environment names. "-" as INPUT is standard
// input, "-" as OUTPUT standard output.
// @return whether the encoding went to the open standard output.
// @throws std::system_error or std::runtime_error with the text "PATH: reason".
bool encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                const EncodeOptions& options = {});

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file the tool opens
// later takes the place of a standard stream. @return false if that failed.
bool openStandardDescriptors();

// Makes every terminating signal remove the temporary output file's name (if it has one) and
// erase the progress line before the process ends by the signal, and turns SIGXFSZ into a write
// error. Signals that are ignored, or already handled (by a sanitizer's runtime), are left so.
void installSignalHandlers();

// The message as one line: control characters shown as \n, \t, \r or \xHH.
std::string printable(std::string_view message);

}  // namespace huffcrypt
