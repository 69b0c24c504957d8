#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KeyFile.h"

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

// The message as one line: control characters shown as \n, \t, \r or \xHH.
std::string printable(std::string_view message);

}  // namespace huffcrypt
