#pragma once

// The command line's case table: what a case holds, the key and the files the cases start from,
// and what they check afterwards. The table comes in parts, each in a file of its own
// (CommandLine*Cases.cpp), which CommandLineTest.cpp runs.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/EncodingCheck.h"
#include "support/PairFile.h"
#include "support/ToolRunner.h"

namespace huffcrypt::commandLineTests {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

inline const char* const kKeyLine = "key = 0x1a2b3c4d 5e6f7a8b,9c0d1e2f 3a4b5c6d 7e8f9a0b 1c2d3e4f 5a6b7c8d 9e0f1a2b";
inline const char* const kIvLine = "iv = cafef00d 0badc0de";
inline const CipherSettings kSettings = {{0x1a2b3c4d, 0x5e6f7a8b, 0x9c0d1e2f, 0x3a4b5c6d, 0x7e8f9a0b, 0x1c2d3e4f, 0x5a6b7c8d, 0x9e0f1a2b},
                                  {0xcafef00d, 0x0badc0de}};
inline const std::vector<std::string> kSecretTexts = {"1a2b3c4d", "5e6f7a8b", "9e0f1a2b", "cafef00d", "0badc0de"};
inline const char* const kPrecious = "precious old output\n";
// The counts file of abracadabra.
inline const char* const kAbracadabraCounts = "huffcrypt-counts 1\n61 5\n62 2\n63 1\n64 1\n72 2\n";

inline std::string defaultKeyFile() { return std::string("# test key\n") + kKeyLine + "\n" + kIvLine + "\n"; }

inline void expectEncodingOf(const std::string& output, const std::string& input, const CipherSettings& settings = kSettings) {
    SCOPED_TRACE("the encoding of " + std::to_string(input.size()) + " bytes");
    testing::expectEncodingOf(output, input, settings);
}

struct CliCase {
    std::string name;
    std::function<void(Sandbox&)> prepare;
    std::vector<std::string> arguments;
    std::map<std::string, std::optional<std::string>> environment;  // on top of HUFFCRYPT_KEY_FILE=key
    int exitStatus;
    std::string stdoutText;
    std::string stderrPattern;  // ECMAScript regex for the whole of stderr; "" means empty
    std::function<void(Sandbox&)> check;
    bool unprivileged = false;
    std::string stdoutPath;
    mode_t umask = 022;
    std::function<void()> inChild;  // descriptors set up as a shell would, just before the run
    bool needsRoot = false;         // to give files to another user
};

// An environment value with this text in it gets the sandbox's absolute path there.
inline const std::string kSandboxDir = "@SANDBOX@";

// Descriptor `target` of the run opened on `name` (in the sandbox) with these flags.
inline std::function<void()> descriptorOn(int target, const char* name, int flags) {
    return [=] {
        int descriptor = open(name, flags, 0644);
        if (descriptor < 0 || dup2(descriptor, target) < 0) _exit(126);
        if (descriptor != target) close(descriptor);
    };
}

// Standard output on a new pseudo-terminal.
inline void stdoutOnATerminal() {
    int master = testing::openPseudoTerminal();
    if (master < 0) _exit(126);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0 || dup2(terminal, 1) < 0) _exit(126);
}

// Standard input on a new pseudo-terminal.
inline void stdinOnATerminal() {
    int master = testing::openPseudoTerminal();
    if (master < 0) _exit(126);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0 || dup2(terminal, 0) < 0) _exit(126);
}

inline std::function<void()> closed(std::vector<int> descriptors) {
    return [=] {
        for (int descriptor : descriptors) close(descriptor);
    };
}

// OUTPUT is the encoding, owned by the unprivileged user and group, with this mode.
inline std::function<void(Sandbox&)> expectEncodingOwnedByUnprivileged(mode_t mode) {
    return [mode](Sandbox& sandbox) {
        expectEncodingOf(sandbox.read("out"), "abracadabra");
        struct stat status = sandbox.statusOf("out");
        EXPECT_EQ(status.st_uid, testing::kUnprivilegedId);
        EXPECT_EQ(status.st_gid, testing::kUnprivilegedId);
        EXPECT_EQ(status.st_mode & 07777, mode);
    };
}

inline std::ostream& operator<<(std::ostream& out, const CliCase& testCase) { return out << testCase.name; }

inline const std::string kUsage = "Usage: huffcrypt \\[OPTIONS\\] INPUT OUTPUT\nTry 'huffcrypt --help'\n";
// The forms the key and IV messages ask for, as patterns.
inline const std::string kKeyForm =
    "the key must be 8 words of 1 to 8 hex digits, separated by spaces or commas, key\\[0\\] first; huffcrypt "
    "--new-key makes a key file";
inline const std::string kIvForm =
    "the iv must be 2 words of 1 to 8 hex digits, separated by spaces or commas, iv\\[0\\] first; huffcrypt "
    "--new-iv makes one";
// stdoutText for the help text, of which only the start is compared.
inline const std::string kHelpText = "(the help)";
inline const std::string kHelpStart = "Usage: huffcrypt [OPTIONS] INPUT OUTPUT\n";

inline void writeInput(Sandbox& sandbox) { sandbox.write("in", "abracadabra"); }
inline void writeInputAndPrecious(Sandbox& sandbox) {
    writeInput(sandbox);
    sandbox.write("out", kPrecious, 0640);
}
inline void expectNoOutput(Sandbox& sandbox) { EXPECT_FALSE(sandbox.exists("out")); }
inline void expectPreciousKept(Sandbox& sandbox) {
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_EQ(sandbox.statusOf("out").st_mode & 07777, 0640U);
}
inline void expectAbracadabra(Sandbox& sandbox) { expectEncodingOf(sandbox.read("out"), "abracadabra"); }
// OUTPUT "out" and the counts file are a pair made from abracadabra, under the IV the file names.
inline void expectAbracadabraPair(Sandbox& sandbox, const std::string& counts) {
    SCOPED_TRACE("the pair out, " + counts);
    testing::expectPairOf(sandbox.read(counts), sandbox.read("out"), "abracadabra", kSettings);
}

// A key file with other lines.
inline std::function<void(Sandbox&)> keyFileWith(const std::string& text, mode_t mode = 0600) {
    return [text, mode](Sandbox& sandbox) {
        writeInputAndPrecious(sandbox);
        sandbox.write("key", text, mode);
    };
}

// The parts of the table, in the order they run: arguments and options, the files a run reads
// and writes under every spelling, and the settings (the key file and the IV).
std::vector<CliCase> argumentCases();
std::vector<CliCase> fileCases();
std::vector<CliCase> settingsCases();

}  // namespace huffcrypt::commandLineTests
