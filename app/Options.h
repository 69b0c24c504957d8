#pragma once

#include <string>
#include <vector>

namespace huffcrypt {

// The command line, read as a Unix tool reads it: an argument that starts with '-' (but "-"
// itself) is an option wherever it stands, short options may be joined ("-qV"), and "--" ends
// the options, so that "huffcrypt -- -name out" names the file "-name". An option with a value
// takes it joined ("-T4", "--threads=4") or as the next argument ("-T 4", "--threads 4").
struct Options {
    bool help = false;     // -h, --help
    bool version = false;  // -V, --version
    bool quiet = false;    // -q, --quiet: no progress line and no "OK"
    bool sync = false;     // --sync: the new OUTPUT is on the disk before "OK"
    bool newKey = false;   // --new-key [PATH]
    bool newIv = false;    // --new-iv
    bool decode = false;   // -d, --decode
    bool test = false;     // -t, --test: check a pair, write nothing
    bool list = false;     // -l, --list: what a counts file tells
    bool settingsIv = false;       // --settings-iv: encode under the settings' IV, not a fresh one
    bool unauthenticated = false;  // --unauthenticated: decode a version 1 counts file
    bool recursive = false;  // -r, --recursive: with --out-dir, the files of directory operands
    bool force = false;      // -f, --force: with --out-dir, existing outputs are replaced
    bool verbose = false;    // -v, --verbose: with --out-dir, a summary line at the end
    unsigned threads = 1;  // -T N, --threads=N: 0 for one per core
    std::string countsPath;  // --counts FILE
    std::string outDir;      // --out-dir DIR: every operand a FILE or DIR, its outputs under DIR
    std::vector<std::string> operands;
    std::string unknownOption;  // the first option that is none of the above, as given
    std::string badValue;       // the first option whose value is wrong, as "OPTION: reason"
};

// The options and operands of arguments (without the program name), in any order; "--" ends the
// options. Never throws: an unknown option is returned in unknownOption for the caller to report.
Options parseOptions(const std::vector<std::string>& arguments);

}  // namespace huffcrypt
