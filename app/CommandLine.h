#pragma once

#include <string>
#include <vector>

#include "app/Settings.h"

namespace huffcrypt {

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The whole tool: `huffcrypt INPUT OUTPUT`, `--help` or `--version`. Writes "OK" or the help
// and version texts on stdout, one-line messages "huffcrypt: PATH: reason" or the usage line on
// stderr, and returns the exit status. Never throws.
int runCommandLine(const std::vector<std::string>& arguments, const EnvironmentLookup& environment);

// Encodes INPUT into OUTPUT with the settings the environment names.
// @throws std::system_error or std::runtime_error with the text "PATH: reason".
void encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment);

// Makes terminating signals remove the temporary output file before the process ends by them,
// and turns SIGXFSZ into a write error.
void installSignalHandlers();

}  // namespace huffcrypt
