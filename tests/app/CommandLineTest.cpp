// The built binary, run from a table of cases: arguments, settings, exit status, stdout, a
// pattern for stderr, and the files afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/KeyFile.h"
#include "cipher/Rabbit.h"
#include "huffman/HuffmanTree.h"
#include "support/EncodingCheck.h"
#include "support/PairFile.h"
#include "support/ToolRunner.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

const char* const kKeyLine = "key = 0x1a2b3c4d 5e6f7a8b,9c0d1e2f 3a4b5c6d 7e8f9a0b 1c2d3e4f 5a6b7c8d 9e0f1a2b";
const char* const kIvLine = "iv = cafef00d 0badc0de";
const CipherSettings kSettings = {{0x1a2b3c4d, 0x5e6f7a8b, 0x9c0d1e2f, 0x3a4b5c6d, 0x7e8f9a0b, 0x1c2d3e4f, 0x5a6b7c8d, 0x9e0f1a2b},
                                  {0xcafef00d, 0x0badc0de}};
const std::vector<std::string> kSecretTexts = {"1a2b3c4d", "5e6f7a8b", "9e0f1a2b", "cafef00d", "0badc0de"};
const char* const kPrecious = "precious old output\n";
// The counts file of abracadabra.
const char* const kAbracadabraCounts = "huffcrypt-counts 1\n61 5\n62 2\n63 1\n64 1\n72 2\n";

std::string defaultKeyFile() { return std::string("# test key\n") + kKeyLine + "\n" + kIvLine + "\n"; }

void expectEncodingOf(const std::string& output, const std::string& input, const CipherSettings& settings = kSettings) {
    SCOPED_TRACE("the encoding of " + std::to_string(input.size()) + " bytes");
    testing::expectEncodingOf(output, input, settings);
}

struct Snapshot {
    std::string content;
    ino_t inode = 0;
    mode_t mode = 0;
};

Snapshot snapshot(const Sandbox& sandbox, const std::string& name) {
    struct stat status = sandbox.statusOf(name);
    return {sandbox.read(name), status.st_ino, status.st_mode};
}

void expectUntouched(const Sandbox& sandbox, const std::string& name, const Snapshot& before) {
    Snapshot after = snapshot(sandbox, name);
    EXPECT_EQ(after.content, before.content) << name;
    EXPECT_EQ(after.inode, before.inode) << name;
    EXPECT_EQ(after.mode, before.mode) << name;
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
const std::string kSandboxDir = "@SANDBOX@";

// Descriptor `target` of the run opened on `name` (in the sandbox) with these flags.
std::function<void()> descriptorOn(int target, const char* name, int flags) {
    return [=] {
        int descriptor = open(name, flags, 0644);
        if (descriptor < 0 || dup2(descriptor, target) < 0) _exit(126);
        if (descriptor != target) close(descriptor);
    };
}

// Standard output on a new pseudo-terminal.
void stdoutOnATerminal() {
    int master = testing::openPseudoTerminal();
    if (master < 0) _exit(126);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0 || dup2(terminal, 1) < 0) _exit(126);
}

// Standard input on a new pseudo-terminal.
void stdinOnATerminal() {
    int master = testing::openPseudoTerminal();
    if (master < 0) _exit(126);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0 || dup2(terminal, 0) < 0) _exit(126);
}

std::function<void()> closed(std::vector<int> descriptors) {
    return [=] {
        for (int descriptor : descriptors) close(descriptor);
    };
}

// OUTPUT is the encoding, owned by the unprivileged user and group, with this mode.
std::function<void(Sandbox&)> expectEncodingOwnedByUnprivileged(mode_t mode) {
    return [mode](Sandbox& sandbox) {
        expectEncodingOf(sandbox.read("out"), "abracadabra");
        struct stat status = sandbox.statusOf("out");
        EXPECT_EQ(status.st_uid, testing::kUnprivilegedId);
        EXPECT_EQ(status.st_gid, testing::kUnprivilegedId);
        EXPECT_EQ(status.st_mode & 07777, mode);
    };
}

std::ostream& operator<<(std::ostream& out, const CliCase& testCase) { return out << testCase.name; }

const std::string kUsage = "Usage: huffcrypt \\[OPTIONS\\] INPUT OUTPUT\nTry 'huffcrypt --help'\n";
// The forms the key and IV messages ask for, as patterns.
const std::string kKeyForm =
    "the key must be 8 words of 1 to 8 hex digits, separated by spaces or commas, key\\[0\\] first; huffcrypt "
    "--new-key makes a key file";
const std::string kIvForm =
    "the iv must be 2 words of 1 to 8 hex digits, separated by spaces or commas, iv\\[0\\] first; huffcrypt "
    "--new-iv makes one";
// stdoutText for the help text, of which only the start is compared.
const std::string kHelpText = "(the help)";
const std::string kHelpStart = "Usage: huffcrypt [OPTIONS] INPUT OUTPUT\n";

void writeInput(Sandbox& sandbox) { sandbox.write("in", "abracadabra"); }
void writeInputAndPrecious(Sandbox& sandbox) {
    writeInput(sandbox);
    sandbox.write("out", kPrecious, 0640);
}
void expectNoOutput(Sandbox& sandbox) { EXPECT_FALSE(sandbox.exists("out")); }
void expectPreciousKept(Sandbox& sandbox) {
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_EQ(sandbox.statusOf("out").st_mode & 07777, 0640U);
}
void expectAbracadabra(Sandbox& sandbox) { expectEncodingOf(sandbox.read("out"), "abracadabra"); }
// OUTPUT "out" and the counts file are a pair made from abracadabra, under the IV the file names.
void expectAbracadabraPair(Sandbox& sandbox, const std::string& counts) {
    SCOPED_TRACE("the pair out, " + counts);
    testing::expectPairOf(sandbox.read(counts), sandbox.read("out"), "abracadabra", kSettings);
}

// A key file with other lines.
std::function<void(Sandbox&)> keyFileWith(const std::string& text, mode_t mode = 0600) {
    return [text, mode](Sandbox& sandbox) {
        writeInputAndPrecious(sandbox);
        sandbox.write("key", text, mode);
    };
}

std::vector<CliCase> cliCases() {
    std::string key = kKeyLine;
    std::string iv = kIvLine;
    std::vector<CliCase> cases = {
        // Arguments.
        {"NoArguments", writeInput, {}, {}, 2, "", kUsage, expectNoOutput},
        {"OneArgument", writeInput, {"in"}, {}, 2, "", kUsage, expectNoOutput},
        {"ThreeArguments", writeInput, {"in", "out", "more"}, {}, 2, "", kUsage, expectNoOutput},
        {"Help", writeInput, {"--help"}, {}, 0, kHelpText, "", expectNoOutput},
        {"Version", writeInput, {"--version"}, {}, 0, "huffcrypt 1.0.0\n", "", expectNoOutput},
        {"HelpAnywhereOnTheLine", writeInput, {"in", "--help"}, {}, 0, kHelpText, "", expectNoOutput},
        {"HelpBeforeVersion", writeInput, {"--help", "--version"}, {}, 0, kHelpText, "", expectNoOutput},
        {"ShortHelp", writeInput, {"-h"}, {}, 0, kHelpText, "", expectNoOutput},
        {"ShortVersion", writeInput, {"-V"}, {}, 0, "huffcrypt 1.0.0\n", "", expectNoOutput},
        {"UnknownOption", writeInput, {"in", "out", "-x"}, {}, 2, "", "huffcrypt: unknown option '-x'\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"UnknownLetterAmongShortOptions", writeInput, {"-qz", "in", "out"}, {}, 2, "",
         "huffcrypt: unknown option '-z'\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"UnknownLongOption", writeInput, {"--frobnicate", "in", "out"}, {}, 2, "",
         "huffcrypt: unknown option '--frobnicate'\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"DoubleDashEndsTheOptions", [](Sandbox& s) { s.write("-name", "abracadabra"); }, {"--", "-name", "out"}, {}, 0, "OK\n", "",
         expectAbracadabra},
        {"DotSlashDashNamesAFile", [](Sandbox& s) { s.write("-", "abracadabra"); }, {"./-", "out"}, {}, 0, "OK\n", "",
         expectAbracadabra},
        {"QuietPrintsNothing", writeInput, {"-q", "in", "out"}, {}, 0, "", "", expectAbracadabra},
        {"QuietStillShowsErrors", writeInput, {"missing", "out", "--quiet"}, {}, 1, "",
         "huffcrypt: missing: No such file or directory\n", expectNoOutput},
        {"Sync", writeInput, {"--sync", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        // Threads, in every spelling; the output is that of one thread.
        {"ThreadsJoined", writeInput, {"-T4", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"ThreadsSeparate", writeInput, {"in", "-T", "3", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"ThreadsAfterShortOptions", writeInput, {"-qT2", "in", "out"}, {}, 0, "", "", expectAbracadabra},
        {"ThreadsLong", writeInput, {"--threads=7", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"ThreadsLongSeparate", writeInput, {"--threads", "0", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {.name = "ThreadsOnStandardInput",
         .prepare = writeInput,
         .arguments = {"-T", "4", "-", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = expectAbracadabra,
         .inChild = descriptorOn(0, "in", O_RDONLY)},
        {"ThreadsNotANumber", writeInput, {"-T", "many", "in", "out"}, {}, 2, "",
         "huffcrypt: -T: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"ThreadsTooMany", writeInput, {"--threads=65", "in", "out"}, {}, 2, "",
         "huffcrypt: --threads: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"ThreadsEmpty", writeInput, {"--threads=", "in", "out"}, {}, 2, "",
         "huffcrypt: --threads: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"ThreadsWithoutValue", writeInput, {"in", "out", "-T"}, {}, 2, "", "huffcrypt: -T: expects a value\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"ThreadsAtTheLimit", writeInput, {"-T", "64", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"ThreadsFarTooMany", writeInput, {"-T", "1024", "in", "out"}, {}, 2, "",
         "huffcrypt: -T: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"DecodingThreadsTooMany", writeInput, {"-d", "--counts", "c", "-T65", "in", "out"}, {}, 2, "",
         "huffcrypt: -T: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n", expectNoOutput},
        // A value that looks like an option is far more likely a forgotten value than a file name.
        {"CountsValueLooksLikeAnOption", writeInput, {"--counts", "-q", "in", "out"}, {}, 2, "",
         "huffcrypt: --counts: expects a file name, not an option \\('-q'\\); a file whose name starts with '-' is written "
         "\\./-q\nTry 'huffcrypt --help'\n",
         [](Sandbox& s) {
             expectNoOutput(s);
             EXPECT_FALSE(s.exists("-q"));
         }},
        {"CountsValueIsDoubleDash", writeInput, {"--counts", "--", "in", "out"}, {}, 2, "",
         "huffcrypt: --counts: expects a file name, not an option \\('--'\\); .*\nTry 'huffcrypt --help'\n",
         [](Sandbox& s) { EXPECT_FALSE(s.exists("--")); }},
        {"CountsJoinedValueLooksLikeAnOption", writeInput, {"--counts=-x", "in", "out"}, {}, 2, "",
         "huffcrypt: --counts: expects a file name, not an option \\('-x'\\); .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"CountsFileWhoseNameStartsWithADash", writeInput, {"--counts", "./-q", "in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             expectAbracadabraPair(s, "-q");
         }},
        {"NewIvWithAnOperand", writeInput, {"--new-iv", "x"}, {}, 2, "", kUsage, nullptr},
        // Reading a pair: what each mode needs, and the options that belong to another.
        {"TestNeedsTheCountsFile", writeInput, {"-t", "in"}, {}, 2, "",
         "huffcrypt: -t: needs the counts file of the encoding run: --counts FILE\nTry 'huffcrypt --help'\n", nullptr},
        {"ListNeedsTheCountsFile", writeInput, {"--list"}, {}, 2, "",
         "huffcrypt: -l: needs the counts file of the encoding run: --counts FILE\nTry 'huffcrypt --help'\n", nullptr},
        {"TestTakesOneInput", writeInput, {"-t", "--counts", "c", "in", "out"}, {}, 2, "",
         "huffcrypt: -t: expects one INPUT: .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"ListTakesAtMostOneInput", writeInput, {"-l", "--counts", "c", "in", "out"}, {}, 2, "",
         "huffcrypt: -l: expects at most one INPUT: .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"TestAndListTogether", writeInput, {"-t", "-l", "--counts", "c", "in"}, {}, 2, "",
         "huffcrypt: -t and -l: one at a time\nTry 'huffcrypt --help'\n", nullptr},
        {"SettingsIvWhenDecoding", writeInput, {"-d", "--settings-iv", "--counts", "c", "in", "out"}, {}, 2, "",
         "huffcrypt: --settings-iv: only when encoding with --counts FILE .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"SettingsIvWithoutACountsFile", writeInput, {"--settings-iv", "in", "out"}, {}, 2, "",
         "huffcrypt: --settings-iv: only when encoding with --counts FILE .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"UnauthenticatedWhenEncoding", writeInput, {"--unauthenticated", "--counts", "c", "in", "out"}, {}, 2, "",
         "huffcrypt: --unauthenticated: only with -d or -t, to read a version 1 counts file\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"NewKeyWithTwoOperands", writeInput, {"--new-key", "a", "b"}, {}, 2, "", kUsage,
         [](Sandbox& s) { EXPECT_FALSE(s.exists("a")); }},
        {"NewKeyNeverOverwrites", writeInputAndPrecious, {"--new-key", "out"}, {}, 1, "",
         "huffcrypt: key file out: exists already, and is not overwritten\n", expectPreciousKept},
        // A key whose path could not be told is not kept.
        {"NewKeyWhosePathCannotBePrinted", nullptr, {"--new-key", "made"}, {}, 1, "",
         "huffcrypt: standard output: No space left on device; the new key file is removed\n",
         [](Sandbox& s) { EXPECT_FALSE(s.exists("made")); }, false, "/dev/full"},

        // Success.
        {"Abracadabra", writeInput, {"in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"EmptyInputGivesEmptyOutput", [](Sandbox& s) { s.write("in", ""); }, {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { EXPECT_EQ(s.read("out"), ""); }},
        {"OneByteValueGivesEmptyOutput", [](Sandbox& s) { s.write("in", "aaaa"); s.write("out", kPrecious); }, {"in", "out"}, {}, 0,
         "OK\n", "", [](Sandbox& s) { EXPECT_EQ(s.read("out"), ""); }},
        {"EveryByteIsASymbol", [](Sandbox& s) { s.write("in", std::string("\x00\x0a\x0d\x1a\x80\xff", 6)); }, {"in", "out"}, {}, 0,
         "OK\n", "", [](Sandbox& s) { expectEncodingOf(s.read("out"), std::string("\x00\x0a\x0d\x1a\x80\xff", 6)); }},
        {"ExistingOutputKeepsItsMode", writeInputAndPrecious, {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             expectAbracadabra(s);
             EXPECT_EQ(s.statusOf("out").st_mode & 07777, 0640U);
         }},
        {"NewOutputTakesTheUmask", writeInput, {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { EXPECT_EQ(s.statusOf("out").st_mode & 07777, 0640U); }, false, "", 027},
        {"SymbolicLinkStaysALink",
         [](Sandbox& s) {
             writeInput(s);
             s.makeDirectory("real");
             s.write("real/target", kPrecious, 0604);
             s.link("real/target", "out");
         },
         {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             EXPECT_TRUE(S_ISLNK(s.statusOf("out").st_mode));
             expectEncodingOf(s.read("real/target"), "abracadabra");
             EXPECT_EQ(s.statusOf("real/target").st_mode & 07777, 0604U);
             EXPECT_TRUE(s.temporaryFiles().empty());
         }},
        {"DanglingLinkCreatesItsTarget", [](Sandbox& s) { writeInput(s); s.link("made", "out"); }, {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             EXPECT_TRUE(S_ISLNK(s.statusOf("out").st_mode));
             expectEncodingOf(s.read("made"), "abracadabra");
         }},
        // Reading /dev/null and writing it are two streams, not one file.
        {"DevNullAsInputAndOutput", nullptr, {"/dev/null", "/dev/null"}, {}, 0, "OK\n", ""},
        {"DevNullIsWrittenInPlace", writeInput, {"in", "/dev/null"}, {}, 0, "OK\n", "",
         [](Sandbox&) {
             struct stat status {};
             ASSERT_EQ(stat("/dev/null", &status), 0);
             EXPECT_TRUE(S_ISCHR(status.st_mode));
         }},
        {"SameFileAsInputAndOutput", writeInput, {"in", "./in"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); }},
        {"SameFileThroughDotDot", [](Sandbox& s) { writeInput(s); s.makeDirectory("d"); }, {"in", "d/../in"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); }},
        {"SameFileThroughALink", [](Sandbox& s) { writeInput(s); s.link("in", "alias"); }, {"alias", "in"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); }},

        {"SizeZeroProcFileIsRead", nullptr, {"/proc/version", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             std::ifstream version("/proc/version", std::ios::binary);
             expectEncodingOf(s.read("out"), std::string(std::istreambuf_iterator<char>(version), {}));
         }},

        // OUTPUT named by another spelling than its name: decided by what it is.
        {"SameFileThroughProcSelfCwd", writeInput, {"in", "/proc/self/cwd/in"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); }},
        {.name = "SameFileThroughDevStdin",
         .prepare = writeInput,
         .arguments = {"in", "/dev/stdin"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); },
         .inChild = descriptorOn(0, "in", O_RDONLY)},
        {.name = "DescriptorOpenOnInputIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "/dev/fd/1"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: /dev/fd/1: input file is output file\n",
         .inChild = descriptorOn(1, "in", O_RDWR)},
        {.name = "StdoutAppendingToInputIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "/dev/stdout"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: /dev/stdout: input file is output file\n",
         .inChild = descriptorOn(1, "in", O_WRONLY | O_APPEND)},

        // OUTPUT that is the open standard output (and the spellings below): written where it
        // stands, "OK" on stderr.
        {.name = "DevStdoutAppends",
         .prepare = [](Sandbox& s) { writeInput(s); s.write("log", "earlier line\n"); },
         .arguments = {"in", "/dev/stdout"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check =
             [](Sandbox& s) {
                 std::string log = s.read("log");
                 ASSERT_EQ(log.rfind("earlier line\n", 0), 0U) << "the log was truncated";
                 expectEncodingOf(log.substr(13), "abracadabra");
             },
         .inChild = descriptorOn(1, "log", O_WRONLY | O_APPEND)},
        {.name = "ClosedStdoutIsNotTheInput",
         .prepare = writeInput,
         .arguments = {"in", "/dev/stdout"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check = [](Sandbox& s) { EXPECT_EQ(s.read("in"), "abracadabra"); },
         .inChild = closed({1})},
        {.name = "ClosedStdinAndStdout",
         .prepare = writeInput,
         .arguments = {"in", "out"},
         .exitStatus = 0,
         .check = expectAbracadabra,
         .inChild = closed({0, 1})},
        {.name = "ClosedStdinAsInput",
         .arguments = {"/dev/stdin", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = [](Sandbox& s) { EXPECT_EQ(s.read("out"), ""); },
         .inChild = closed({0})},

        // "-": standard input and standard output.
        {.name = "DashIsStandardInput",
         .prepare = writeInput,
         .arguments = {"-", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = expectAbracadabra,
         .inChild = descriptorOn(0, "in", O_RDONLY)},
        {.name = "StandardInputFromWhereItStands",
         .prepare = writeInput,
         .arguments = {"-", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = [](Sandbox& s) { expectEncodingOf(s.read("out"), "cadabra"); },
         .inChild =
             [] {
                 descriptorOn(0, "in", O_RDONLY)();
                 if (lseek(0, 4, SEEK_SET) != 4) _exit(126);
             }},
        {.name = "DashIsStandardOutput",
         .prepare = writeInput,
         .arguments = {"in", "-"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check = [](Sandbox& s) { expectEncodingOf(s.read("f"), "abracadabra"); },
         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)},
        {.name = "DashOutputOnInputIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "-"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: standard output: input file is output file\n",
         .inChild = descriptorOn(1, "in", O_WRONLY | O_APPEND)},
        {.name = "TerminalOutputIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "-"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: standard output: is a terminal; the encoding is binary and is not written to one "
                          "\\(name a file, or redirect to one\\)\n",
         .inChild = stdoutOnATerminal},
        {.name = "TerminalOutputByNameIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "/dev/stdout"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: /dev/stdout: is a terminal; .*\n",
         .inChild = stdoutOnATerminal},

        // Standard output that carries data (the counts file) holds that alone: OK goes to stderr.
        {.name = "CountsFileToStandardOutput",
         .prepare = writeInput,
         .arguments = {"--counts", "-", "in", "out"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check =
             [](Sandbox& s) {
                 expectAbracadabraPair(s, "f");
             },
         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)},
        {.name = "CountsFileToDevStdout",
         .prepare = writeInput,
         .arguments = {"--counts", "/dev/stdout", "in", "out"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check = [](Sandbox& s) { expectAbracadabraPair(s, "f"); },
         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)},
        {.name = "CountsFileAndOutputBothStandardOutput",
         .prepare = writeInput,
         .arguments = {"--counts", "-", "in", "/dev/stdout"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: standard output: the counts file would be OUTPUT itself\n",
         .check = [](Sandbox& s) { EXPECT_EQ(s.read("f"), ""); },
         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)},
        {"ExistingOutputsKeepTheirModesWhateverInputs",
         [](Sandbox& s) {
             s.write("in", "abracadabra", 0600);
             s.write("out", kPrecious, 0644);
             s.write("c", "old counts\n", 0604);
         },
         {"--counts", "c", "in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             expectAbracadabraPair(s, "c");
             EXPECT_EQ(s.statusOf("out").st_mode & 07777, 0644U);
             EXPECT_EQ(s.statusOf("c").st_mode & 07777, 0604U);
         }},

        // Decoding reads an encoding, which no one types.
        {.name = "DecodingInputFromATerminalIsRefused",
         .prepare = [](Sandbox& s) { s.write("c", kAbracadabraCounts); },
         .arguments = {"-d", "--counts", "c", "-", "out"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: standard input: is a terminal; decoding reads an encoding, which is binary \\(name a "
                          "file, or redirect from one\\)\n",
         .check = expectNoOutput,
         .inChild = stdinOnATerminal},

        // Owners.
        {.name = "RootKeepsTheOwnerOfAReplacedFile",
         .prepare =
             [](Sandbox& s) {
                 writeInput(s);
                 s.write("out", kPrecious, 0644);
                 s.giveToUnprivileged("out");
                 chmod(s.path("out").c_str(), 04755);
             },
         .arguments = {"in", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = expectEncodingOwnedByUnprivileged(04755),
         .needsRoot = true},
        {.name = "SetIdBitsDroppedWithTheOwner",
         .prepare =
             [](Sandbox& s) {
                 writeInput(s);
                 s.write("out", kPrecious, 06777);
                 s.giveToUnprivileged("key");
                 s.giveToUnprivileged("");
             },
         .arguments = {"in", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = expectEncodingOwnedByUnprivileged(0777),
         .unprivileged = true,
         .needsRoot = true},

        // Messages stay one line.
        {"ControlCharactersInAPathAreEscaped", nullptr, {"new\nline\x1b", "out"}, {}, 1, "",
         "huffcrypt: new\\\\nline\\\\x1b: No such file or directory\n", expectNoOutput},

        // INPUT failures.
        {"MissingInput", [](Sandbox& s) { s.write("out", kPrecious, 0640); }, {"missing", "out"}, {}, 1, "",
         "huffcrypt: missing: No such file or directory\n", expectPreciousKept},
        {"DirectoryInput", [](Sandbox& s) { s.makeDirectory("dir"); }, {"dir", "out"}, {}, 1, "", "huffcrypt: dir: Is a directory\n",
         expectNoOutput},
        {"UnreadableInput",
         [](Sandbox& s) {
             s.write("in", "abracadabra", 0);
             s.write("key", defaultKeyFile(), 0600);
             s.giveToUnprivileged("key");
             s.giveToUnprivileged("");
         },
         {"in", "out"}, {}, 1, "", "huffcrypt: in: Permission denied\n", expectNoOutput, true},

        // OUTPUT failures.
        {"MissingOutputDirectory", writeInput, {"in", "nodir/out"}, {}, 1, "", "huffcrypt: nodir/out: No such file or directory\n",
         [](Sandbox& s) { EXPECT_FALSE(s.exists("nodir")); }},
        {"OutputIsADirectory", [](Sandbox& s) { writeInput(s); s.makeDirectory("dir"); }, {"in", "dir"}, {}, 1, "",
         "huffcrypt: dir: Is a directory\n", [](Sandbox& s) { EXPECT_TRUE(s.temporaryFiles().empty()); }},
        {"DevFull", writeInput, {"in", "/dev/full"}, {}, 1, "", "huffcrypt: /dev/full: No space left on device\n", expectNoOutput},
        {"StdoutIsFull", writeInput, {"in", "out"}, {}, 1, "", "huffcrypt: standard output: No space left on device\n", nullptr,
         false, "/dev/full"},
        // OUTPUT itself is writable; its replacement cannot be made beside it.
        {"UnwritableDirectoryOfAWritableOutput",
         [](Sandbox& s) {
             writeInput(s);
             s.write("key", defaultKeyFile(), 0600);
             s.write("out", kPrecious, 0666);
             for (const char* name : {"key", "out"}) s.giveToUnprivileged(name);
             s.denyTheToolWrites();
         },
         {"in", "out"}, {}, 1, "", "huffcrypt: out: cannot create its replacement in the directory that holds it: Permission denied\n",
         [](Sandbox& s) { EXPECT_EQ(s.read("out"), kPrecious); }, true},
        {"UnwritableDirectory",
         [](Sandbox& s) {
             writeInput(s);
             s.write("key", defaultKeyFile(), 0600);
             s.giveToUnprivileged("key");
             s.denyTheToolWrites();
         },
         {"in", "out"}, {}, 1, "", "huffcrypt: out: Permission denied\n", expectNoOutput, true},
        {"ReadOnlyExistingOutput",
         [](Sandbox& s) {
             writeInput(s);
             s.write("key", defaultKeyFile(), 0600);
             s.write("out", kPrecious, 0444);
             for (const char* name : {"key", "out", ""}) s.giveToUnprivileged(name);
         },
         {"in", "out"}, {}, 1, "", "huffcrypt: out: Permission denied\n",
         [](Sandbox& s) {
             EXPECT_EQ(s.read("out"), kPrecious);
             EXPECT_EQ(s.statusOf("out").st_mode & 07777, 0444U);
         },
         true},

        // Settings.
        {"NoKeyFile", writeInputAndPrecious, {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"HOME", kSandboxDir + "/home"}},
         1, "",
         "huffcrypt: key file /[^\n]*[^/]/home/\\.config/huffcrypt/key: No such file or directory; make one with huffcrypt "
         "--new-key, or set HUFFCRYPT_KEY_FILE\n",
         expectPreciousKept},
        // Trailing slashes do not show in the path.
        {"SlashAtTheEndOfXdgConfigHome", writeInputAndPrecious, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", kSandboxDir + "/config//"}}, 1, "",
         "huffcrypt: key file /[^\n]*[^/]/config/huffcrypt/key: No such file or directory; .*\n", expectPreciousKept},
        {"RootAsHome", writeInputAndPrecious, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/"}}, 1, "",
         "huffcrypt: key file /\\.config/huffcrypt/key: No such file or directory; .*\n", expectPreciousKept},
        // A relative HOME would name a key file under whatever directory the run is in.
        {"RelativeHomeIsIgnored",
         [](Sandbox& s) {
             writeInputAndPrecious(s);
             for (const char* name : {"home", "home/.config", "home/.config/huffcrypt"}) s.makeDirectory(name);
             s.write("home/.config/huffcrypt/key", defaultKeyFile(), 0600);
         },
         {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", "config"}, {"HOME", "home"}}, 1, "",
         "huffcrypt: HUFFCRYPT_KEY_FILE: not set, and neither XDG_CONFIG_HOME nor HOME is set to an absolute path to find the "
         "key file\n",
         expectPreciousKept},
        {"NamedKeyFileMissing", writeInputAndPrecious, {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", "nokey"}}, 1, "",
         "huffcrypt: key file nokey: No such file or directory\n", expectPreciousKept},
        {"NoKeyFileAndNoHome", writeInputAndPrecious, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}}, 1, "",
         "huffcrypt: HUFFCRYPT_KEY_FILE: not set, .*\n", expectPreciousKept},
        {"KeyFileUnderXdgConfigHome",
         [](Sandbox& s) {
             writeInput(s);
             s.makeDirectory("config");
             s.makeDirectory("config/huffcrypt");
             s.write("config/huffcrypt/key", defaultKeyFile(), 0600);
         },
         {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", kSandboxDir + "/config"}, {"HOME", "elsewhere"}}, 0,
         "OK\n", "", expectAbracadabra},
        {"RelativeXdgConfigHomeIsIgnored",
         [](Sandbox& s) {
             writeInput(s);
             for (const char* name : {"config", "config/huffcrypt", "home", "home/.config", "home/.config/huffcrypt"}) {
                 s.makeDirectory(name);
             }
             s.write("config/huffcrypt/key", "key = 1 2 3 4 5 6 7 8\niv = 9 a\n", 0600);
             s.write("home/.config/huffcrypt/key", defaultKeyFile(), 0600);
         },
         {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", "config"}, {"HOME", kSandboxDir + "/home"}}, 0,
         "OK\n", "", expectAbracadabra},
        {"KeyFileUnderHome",
         [](Sandbox& s) {
             writeInput(s);
             s.makeDirectory("home");
             s.makeDirectory("home/.config");
             s.makeDirectory("home/.config/huffcrypt");
             s.write("home/.config/huffcrypt/key", defaultKeyFile(), 0600);
         },
         {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", ""}, {"HOME", kSandboxDir + "/home/"}}, 0,
         "OK\n", "", expectAbracadabra},
        {"KeyFileTooOpen", keyFileWith(defaultKeyFile(), 0644), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: permissions 0644 are too open; run chmod 600 key\n", expectPreciousKept},
        {"KeyFileReadableByGroup", keyFileWith(defaultKeyFile(), 0640), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: permissions 0640 are too open; run chmod 600 key\n", expectPreciousKept},
        {"KeyFileIsAFifo", [](Sandbox& s) { writeInputAndPrecious(s); mkfifo(s.path("fifo").c_str(), 0600); }, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", "fifo"}}, 1, "", "huffcrypt: key file fifo: not a regular file\n", expectPreciousKept},
        {.name = "KeyFileOfAnotherUser",
         .prepare = [](Sandbox& s) { writeInputAndPrecious(s); s.giveToUnprivileged("key"); },
         .arguments = {"in", "out"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: key file key: belongs to another user \\(uid 65534\\); it must be yours or root's\n",
         .check = expectPreciousKept,
         .needsRoot = true},
        {"KeyFileIsADirectory", [](Sandbox& s) { writeInputAndPrecious(s); s.makeDirectory("keys", 0700); }, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", "keys"}}, 1, "", "huffcrypt: key file keys: not a regular file\n", expectPreciousKept},
        {"KeyWithSevenWords", keyFileWith("key = 1 2 3 4 5 6 7\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 1: " + kKeyForm + "\n", expectPreciousKept},
        {"KeyWithNineWords", keyFileWith(iv + "\n" + key + " 1\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 2: " + kKeyForm + "\n", expectPreciousKept},
        {"KeyWordOfNineDigits", keyFileWith("\n\n" + key + "0\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 3: " + kKeyForm + "\n", expectPreciousKept},
        {"KeyWordNotHex", keyFileWith("key = 1a2b3c4d 2 3 4 5 6 7 g\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 1: " + kKeyForm + "\n", expectPreciousKept},
        {"MisspelledKeyLine", keyFileWith("kye = 1a2b3c4d 2 3 4 5 6 7 8\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 1: not a 'key = \\.\\.\\.' or 'iv = \\.\\.\\.' line\n", expectPreciousKept},
        {"LineWithoutEquals", keyFileWith(key + "\n1a2b3c4d\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 2: not a 'key = \\.\\.\\.' or 'iv = \\.\\.\\.' line\n", expectPreciousKept},
        {"SecondKeyLine", keyFileWith(key + "\n" + key + "\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 2: a second key line\n", expectPreciousKept},
        {"SecondIvLine", keyFileWith(key + "\n" + iv + "\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 3: a second iv line\n", expectPreciousKept},
        {"NoKeyLine", keyFileWith("# only a comment\n" + iv + "\n"), {"in", "out"}, {}, 1, "", "huffcrypt: key file key: no 'key = \\.\\.\\.' line\n",
         expectPreciousKept},
        {"IvWithThreeWords", keyFileWith(key + "\niv = 1 2 3\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 2: " + kIvForm + "\n", expectPreciousKept},
        {"NoIvAnywhere", keyFileWith(key + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: no IV: give --counts FILE to record a fresh one, or set HUFFCRYPT_IV\n", expectPreciousKept},
        {"NoIvAnywhereWithSettingsIv", keyFileWith(key + "\n"), {"--settings-iv", "--counts", "c", "in", "out"}, {}, 1, "",
         "huffcrypt: --settings-iv: the settings have no IV: set HUFFCRYPT_IV, or give the key file an iv line\n",
         [](Sandbox& s) {
             expectPreciousKept(s);
             EXPECT_FALSE(s.exists("c"));
         }},
        // A pair needs no IV from the settings: it records its own, a fresh one.
        {"NoIvNeededWithACountsFile", keyFileWith(key + "\n"), {"--counts", "c", "in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectAbracadabraPair(s, "c"); }},
        {"CountsFileIvIsFreshWhateverTheSettingsSay", writeInput, {"--counts", "c", "in", "out"},
         {{"HUFFCRYPT_IV", "cafef00d 0badc0de"}}, 0, "OK\n", "",
         [](Sandbox& s) {
             expectAbracadabraPair(s, "c");
             EXPECT_NE(testing::readPairFile(s.read("c"), kSettings).iv, kSettings.iv);
         }},
        {"SettingsIvWithACountsFile", writeInput, {"--settings-iv", "--counts", "c", "in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             expectAbracadabra(s);
             expectAbracadabraPair(s, "c");
         }},
        {"MalformedHuffcryptIv", writeInputAndPrecious, {"in", "out"}, {{"HUFFCRYPT_IV", "cafef00d"}}, 1, "",
         "huffcrypt: HUFFCRYPT_IV: " + kIvForm + "\n", expectPreciousKept},
        {"HuffcryptIvReplacesTheFilesIv", writeInput, {"in", "out"}, {{"HUFFCRYPT_IV", "0x1 0X2"}}, 0, "OK\n", "",
         [](Sandbox& s) {
             CipherSettings settings = kSettings;
             settings.iv = {1, 2};
             expectEncodingOf(s.read("out"), "abracadabra", settings);
         }},
        {"HuffcryptIvWithoutAnIvLine", keyFileWith("key=" + key.substr(5) + "  # trailing comment\r\n"), {"in", "out"},
         {{"HUFFCRYPT_IV", "cafef00d,0badc0de"}}, 0, "OK\n", "", expectAbracadabra},
    };
    // New files (OUTPUT and the counts file) take at most INPUT's permission bits, and the umask.
    struct Modes {
        mode_t input, umask, expected;
    };
    for (Modes modes : {Modes{0600, 022, 0600}, Modes{0640, 022, 0640}, Modes{0644, 022, 0644}, Modes{0755, 022, 0644},
                        Modes{0644, 077, 0600}, Modes{0640, 077, 0600}, Modes{0444, 022, 0444}}) {
        char name[64];
        std::snprintf(name, sizeof name, "NewFilesModeFromInput%04oUmask%03o", modes.input, modes.umask);
        cases.push_back({.name = name,
                         .prepare = [modes](Sandbox& s) { s.write("in", "abracadabra", modes.input); },
                         .arguments = {"--counts", "c", "in", "out"},
                         .exitStatus = 0,
                         .stdoutText = "OK\n",
                         .check =
                             [modes](Sandbox& s) {
                                 expectAbracadabraPair(s, "c");
                                 EXPECT_EQ(s.statusOf("out").st_mode & 07777, modes.expected);
                                 EXPECT_EQ(s.statusOf("c").st_mode & 07777, modes.expected);
                             },
                         .umask = modes.umask});
    }
    // Every name of the file that standard output has open.
    for (auto [name, output] : {std::pair{"DevStdoutToAFile", "/dev/stdout"}, {"DevFd1ToAFile", "/dev/fd/1"},
                                {"ProcSelfFd1ToAFile", "/proc/self/fd/1"}, {"TheFileStdoutHasOpen", "f"}}) {
        cases.push_back({.name = name,
                         .prepare = writeInput,
                         .arguments = {"in", output},
                         .exitStatus = 0,
                         .stderrPattern = "OK\n",
                         .check = [](Sandbox& s) { expectEncodingOf(s.read("f"), "abracadabra"); },
                         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)});
    }
    return cases;
}

class CommandLineTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLineTest, Runs) {
    const CliCase& testCase = GetParam();
    if (testCase.needsRoot && !testing::runningAsRoot()) HUFFCRYPT_SKIP_UNLESS_CI("needs root to give files to another user");
    Sandbox sandbox;
    sandbox.write("key", defaultKeyFile(), 0600);
    if (testCase.prepare) testCase.prepare(sandbox);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    for (auto [name, value] : testCase.environment) {
        if (value && value->find(kSandboxDir) != std::string::npos) value->replace(value->find(kSandboxDir), kSandboxDir.size(), sandbox.dir());
        options.environment[name] = value;
    }
    options.unprivileged = testCase.unprivileged;
    options.stdoutPath = testCase.stdoutPath;
    options.umask = testCase.umask;
    options.inChild = testCase.inChild;

    // On any failure an existing OUTPUT and the INPUT keep their content, inode and mode.
    std::map<std::string, Snapshot> before;
    for (const char* name : {"in", "out"}) {
        if (sandbox.exists(name) && S_ISREG(sandbox.statusOf(name).st_mode) && access(sandbox.path(name).c_str(), R_OK) == 0) {
            before[name] = snapshot(sandbox, name);
        }
    }

    ToolResult result = testing::runTool(sandbox, testCase.arguments, options);

    EXPECT_EQ(result.exitStatus, testCase.exitStatus);
    if (testCase.stdoutText == kHelpText) {
        EXPECT_EQ(result.out.rfind(kHelpStart, 0), 0U) << result.out;
    } else {
        EXPECT_EQ(result.out, testCase.stdoutText);
    }
    if (testCase.stderrPattern.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_TRUE(std::regex_match(result.err, std::regex(testCase.stderrPattern))) << "stderr: " << result.err;
    }
    for (const std::string& secret : kSecretTexts) EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
    if (result.exitStatus != 0) {
        for (const auto& [name, snapshotBefore] : before) expectUntouched(sandbox, name, snapshotBefore);
    }
    if (testCase.check) testCase.check(sandbox);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, ::testing::ValuesIn(cliCases()),
                         [](const auto& cliCase) { return cliCase.param.name; });

// --new-key makes a key file the tool takes: a 128-bit key (every word below 0x10000), different
// each time, and no IV (every pair draws its own), in a directory made with mode 0700 and a file
// of mode 0600.
TEST(NewKeyTest, MakesAUsableKeyFileThatIsNeverOverwritten) {
    Sandbox sandbox;
    sandbox.write("in", "abracadabra");
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", sandbox.path("config")}};
    options.umask = 0;
    ToolResult made = testing::runTool(sandbox, {"--new-key"}, options);
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    std::string path = sandbox.path("config/huffcrypt/key");
    EXPECT_EQ(made.out, path + "\n");
    EXPECT_EQ(sandbox.statusOf("config").st_mode & 07777, 0700U);
    EXPECT_EQ(sandbox.statusOf("config/huffcrypt").st_mode & 07777, 0700U);
    EXPECT_EQ(sandbox.statusOf("config/huffcrypt/key").st_mode & 07777, 0600U);
    KeyFileContents contents = parseKeyFile(sandbox.read("config/huffcrypt/key"), "new");
    EXPECT_FALSE(contents.hasIv);
    for (std::uint32_t word : contents.settings.key) EXPECT_LT(word, 0x10000U);

    // The tool takes it where it made it, for a pair, and both ways.
    ASSERT_EQ(testing::runTool(sandbox, {"--counts", "c", "in", "out"}, options).exitStatus, 0);
    testing::expectPairOf(sandbox.read("c"), sandbox.read("out"), "abracadabra", contents.settings);
    ASSERT_EQ(testing::runTool(sandbox, {"-d", "--counts", "c", "out", "back"}, options).exitStatus, 0);
    EXPECT_EQ(sandbox.read("back"), "abracadabra");

    // A second one elsewhere differs; the first is never overwritten.
    ASSERT_EQ(testing::runTool(sandbox, {"--new-key", "other"}, options).exitStatus, 0);
    KeyFileContents other = parseKeyFile(sandbox.read("other"), "other");
    EXPECT_NE(other.settings.key, contents.settings.key);
    std::string before = sandbox.read("config/huffcrypt/key");
    EXPECT_EQ(testing::runTool(sandbox, {"--new-key"}, options).exitStatus, 1);
    EXPECT_EQ(sandbox.read("config/huffcrypt/key"), before);
}

// --new-iv prints an IV in the form HUFFCRYPT_IV takes, a new one each time.
TEST(NewIvTest, PrintsAnIvForHuffcryptIv) {
    Sandbox sandbox;
    ToolOptions options;
    ToolResult first = testing::runTool(sandbox, {"--new-iv"}, options);
    ToolResult second = testing::runTool(sandbox, {"--new-iv"}, options);
    ASSERT_EQ(first.exitStatus, 0);
    EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{8} [0-9a-f]{8}\n"))) << first.out;
    EXPECT_NE(first.out, second.out);
    std::uint32_t iv[2];
    EXPECT_TRUE(parseWords(first.out.substr(0, first.out.size() - 1), iv));
}

// A pipe given as INPUT is read once into memory and encoded like the same bytes in a file.
TEST(CommandLineInputTest, PipeInputEqualsFileInput) {
    Sandbox sandbox;
    sandbox.write("key", defaultKeyFile(), 0600);
    std::mt19937 random(99);
    std::string input(700000, '\0');
    for (char& c : input) c = static_cast<char>(random() % 5 == 0 ? random() : 'x');
    sandbox.write("in", input);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    ASSERT_EQ(testing::runTool(sandbox, {"in", "from-file"}, options).exitStatus, 0);

    ASSERT_EQ(mkfifo(sandbox.path("fifo").c_str(), 0600), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        std::ofstream(sandbox.path("fifo"), std::ios::binary) << input;
        _exit(0);
    }
    options.stdinPath = sandbox.path("fifo");
    ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "from-pipe"}, options);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(sandbox.read("from-pipe"), sandbox.read("from-file"));
    expectEncodingOf(sandbox.read("from-file"), input);
}

// Every thread count gives the bytes of one thread, for files read in place and for pipes, whose
// copy (in memory up to 16 MiB, in a spill file beyond) is what the threads read.
TEST(ThreadsTest, EveryThreadCountGivesTheSameBytes) {
    const std::uint32_t seed = 4711;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string uniform(3 << 20, '\0'), skewed(5 << 19, '\0'), text;
    for (char& c : uniform) c = static_cast<char>(random());
    for (char& c : skewed) c = static_cast<char>(random() % 10 == 0 ? random() % 256 : 'e');
    const char* words[] = {"encode ", "the ", "bytes ", "ONCE ", "and\n", "42 "};
    while (text.size() < (1 << 20) + 12345) text += words[random() % 6];
    struct Input {
        std::string name;
        std::string bytes;
    };
    const std::vector<Input> inputs = {{"empty", ""},          {"one byte", "x"},      {"one value", std::string(1000, 'a')},
                                       {"abracadabra", "abracadabra"}, {"random", uniform}, {"skewed", skewed},
                                       {"text", text}};
    Sandbox sandbox;
    sandbox.write("key", defaultKeyFile(), 0600);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        sandbox.write("in", input.bytes);
        ToolResult one = testing::runTool(sandbox, {"-q", "-T", "1", "in", "one"}, options);
        ASSERT_EQ(one.exitStatus, 0) << one.err;
        expectEncodingOf(sandbox.read("one"), input.bytes);
        for (const char* threads : {"2", "3", "7", "16", "0"}) {
            ToolResult result = testing::runTool(sandbox, {"-q", "-T", threads, "in", "many"}, options);
            ASSERT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(sandbox.read("many"), sandbox.read("one")) << threads << " threads";
        }
    }

    for (std::size_t size : {std::size_t{2} << 20, std::size_t{20} << 20}) {
        SCOPED_TRACE(std::to_string(size) + " bytes through a pipe");
        std::string bytes;
        while (bytes.size() < size) bytes += skewed.substr(0, std::min(skewed.size(), size - bytes.size()));
        sandbox.write("in", bytes);
        ASSERT_EQ(testing::runTool(sandbox, {"-q", "in", "one"}, options).exitStatus, 0);
        ASSERT_EQ(mkfifo(sandbox.path("fifo").c_str(), 0600), 0);
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            std::ofstream(sandbox.path("fifo"), std::ios::binary) << bytes;
            _exit(0);
        }
        ToolOptions fromPipe = options;
        fromPipe.stdinPath = sandbox.path("fifo");
        ToolResult result = testing::runTool(sandbox, {"-q", "-T", "4", "-", "many"}, fromPipe);
        waitpid(writer, nullptr, 0);
        unlink(sandbox.path("fifo").c_str());
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(sandbox.read("many"), sandbox.read("one"));
    }
}

// Decrypting and decoding the output gives the input back, for inputs of every kind.
TEST(CommandLineRoundTripTest, OutputsDecodeToTheirInputs) {
    const std::uint32_t seed = 1234;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    struct Input {
        std::string name;
        std::string bytes;
    };
    std::vector<Input> inputs;
    std::string uniform(300000, '\0'), skewed(300000, '\0'), all256(256 * 3, '\0');
    for (char& c : uniform) c = static_cast<char>(random());
    for (char& c : skewed) c = static_cast<char>(random() % 10 == 0 ? random() % 256 : 'e');
    for (std::size_t i = 0; i < all256.size(); ++i) all256[i] = static_cast<char>(i % 256);
    inputs = {{"random", uniform}, {"skewed", skewed}, {"single symbol", std::string(1000, 'z')}, {"all 256", all256}};
    Sandbox sandbox;
    sandbox.write("key", defaultKeyFile(), 0600);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        sandbox.write("in", input.bytes);
        ToolResult result = testing::runTool(sandbox, {"in", "out"}, options);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        expectEncodingOf(sandbox.read("out"), input.bytes);
    }
}

}  // namespace
}  // namespace huffcrypt
