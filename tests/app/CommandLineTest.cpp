// The built binary, run from a table of cases: arguments, settings, exit status, stdout, a
// pattern for stderr, and the files afterwards (the table is in CommandLineCases.h and its
// parts). And what a table cannot hold: a new key and a new IV, a pipe as INPUT, every thread
// count, round trips.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "CommandLineCases.h"
#include "app/KeyFile.h"

namespace huffcrypt::commandLineTests {
namespace {

// Holds what a failed run must leave alone. The inode is kept next to the content because a file
// replaced by a copy with the same bytes would pass a comparison of content alone.
struct Snapshot {
    std::string content;
    ino_t inode = 0;
    mode_t mode = 0;
};

// Reads the whole file, so the name must be one that can be opened and read to its end. The mode
// is the full st_mode, with the file type bits as well as the permissions.
Snapshot snapshot(const Sandbox& sandbox, const std::string& name) {
    struct stat status = sandbox.statusOf(name);
    return {sandbox.read(name), status.st_ino, status.st_mode};
}

// Takes a second snapshot and compares field by field with EXPECT, so one failure does not hide
// the others, and the file's name is printed with it.
void expectUntouched(const Sandbox& sandbox, const std::string& name, const Snapshot& before) {
    Snapshot after = snapshot(sandbox, name);
    EXPECT_EQ(after.content, before.content) << name;
    EXPECT_EQ(after.inode, before.inode) << name;
    EXPECT_EQ(after.mode, before.mode) << name;
}

// Joins the hand-written parts of the table with the cases that are easier to generate. gtest
// builds test names from the case names, so these must be unique and hold only letters, digits and
// underscores.
std::vector<CliCase> cliCases() {
    std::vector<CliCase> cases = argumentCases();
    for (const std::vector<CliCase>& part : {fileCases(), settingsCases()}) cases.insert(cases.end(), part.begin(), part.end());
    // New files (OUTPUT and the counts file) take at most INPUT's permission bits, and the umask.
    struct Modes {
        // The expected mode is input & 0666 & ~umask: 0755 under 022 loses its execute bits and
        // gives 0644, and 0640 under 077 gives 0600.
        mode_t input, umask, expected;
    };
    for (Modes modes : {Modes{0600, 022, 0600}, Modes{0640, 022, 0640}, Modes{0644, 022, 0644}, Modes{0755, 022, 0644},
                        Modes{0644, 077, 0600}, Modes{0640, 077, 0600}, Modes{0444, 022, 0444}}) {
        char name[64];
        // Both numbers go into the name, which keeps the generated names apart, as in
        // NewFilesModeFromInput0755Umask022.
        std::snprintf(name, sizeof name, "NewFilesModeFromInput%04oUmask%03o", modes.input, modes.umask);
        // The lambdas capture modes by value because they run when the test does, long after this
        // loop variable is gone.
        cases.push_back({.name = name,
                         .prepare = [modes](Sandbox& s) { s.write("in", "abracadabra", modes.input); },
                         .arguments = {"--counts", "c", "in", "out"},
                         .exitStatus = 0,
                         .stdoutText = "OK\n",
                         .check =
                             [modes](Sandbox& s) {
                                 expectAbracadabraPair(s, "c");
                                 // The mask drops the file type but keeps the set-id and sticky
                                 // bits, so one of those set by mistake would fail the comparison
                                 // too.
                                 EXPECT_EQ(s.statusOf("out").st_mode & 07777, modes.expected);
                                 EXPECT_EQ(s.statusOf("c").st_mode & 07777, modes.expected);
                             },
                         .umask = modes.umask});
    }
    // Every name of the file that standard output has open.
    for (auto [name, output] : {std::pair{"DevStdoutToAFile", "/dev/stdout"}, {"DevFd1ToAFile", "/dev/fd/1"},
                                {"ProcSelfFd1ToAFile", "/proc/self/fd/1"}, {"TheFileStdoutHasOpen", "f"}}) {
        // Descriptor 1 is opened on f before the tool starts, so f receives the encoded bytes and
        // the status line is expected on stderr. The last name is plain "f", whose spelling gives
        // no hint that it is standard output.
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

// Has no members: what a case needs is made inside the test body, so cases share no state and can
// run alone or in any order.
class CommandLineTest : public ::testing::TestWithParam<CliCase> {};

// The order matters: the default key is written first so that a case's prepare can replace it, the
// snapshots are taken after prepare and before the run, and the case's own check comes after the
// common ones.
TEST_P(CommandLineTest, Runs) {
    const CliCase& testCase = GetParam();
    if (testCase.needsRoot && !testing::runningAsRoot()) HUFFCRYPT_SKIP_UNLESS_CI("needs root to give files to another user");
    Sandbox sandbox;
    sandbox.write("key", defaultKeyFile(), 0600);
    if (testCase.prepare) testCase.prepare(sandbox);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    // The pair is copied, so putting the sandbox's path in place of kSandboxDir does not change
    // the shared parameter. Just the first occurrence in a value is replaced.
    for (auto [name, value] : testCase.environment) {
        if (value && value->find(kSandboxDir) != std::string::npos) value->replace(value->find(kSandboxDir), kSandboxDir.size(), sandbox.dir());
        // Assigned after the default, so a case can point HUFFCRYPT_KEY_FILE elsewhere, or give it
        // no value.
        options.environment[name] = value;
    }
    options.unprivileged = testCase.unprivileged;
    options.stdoutPath = testCase.stdoutPath;
    options.umask = testCase.umask;
    options.inChild = testCase.inChild;

    // On any failure an existing OUTPUT and the INPUT keep their content, inode and mode.
    std::map<std::string, Snapshot> before;
    for (const char* name : {"in", "out"}) {
        // Only regular, readable files are recorded: reading a FIFO here could block for ever, and
        // an unreadable file has no content to compare. A name that does not exist yet gets no
        // entry and is left to the case's check.
        if (sandbox.exists(name) && S_ISREG(sandbox.statusOf(name).st_mode) && access(sandbox.path(name).c_str(), R_OK) == 0) {
            before[name] = snapshot(sandbox, name);
        }
    }

    ToolResult result = testing::runTool(sandbox, testCase.arguments, options);

    EXPECT_EQ(result.exitStatus, testCase.exitStatus);
    // kHelpText serves as a marker: a case with it needs stdout to start with kHelpStart, not to
    // equal a whole text. rfind with position 0 finds a match at the very start or none.
    if (testCase.stdoutText == kHelpText) {
        EXPECT_EQ(result.out.rfind(kHelpStart, 0), 0U) << result.out;
    } else {
        EXPECT_EQ(result.out, testCase.stdoutText);
    }
    if (testCase.stderrPattern.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        // regex_match must cover all of stderr, so a pattern has to include the final newline, and
        // an extra line fails the case.
        EXPECT_TRUE(std::regex_match(result.err, std::regex(testCase.stderrPattern))) << "stderr: " << result.err;
    }
    // Searched after successful runs as well as failed ones, whatever the pattern above let
    // through.
    for (const std::string& secret : kSecretTexts) EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
    // Goes by the actual status, not the expected one, so a run that fails unexpectedly is held to
    // the same rule.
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
    // With no value for HUFFCRYPT_KEY_FILE the tool has to use its default place, which
    // XDG_CONFIG_HOME puts inside the sandbox.
    options.environment = {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", sandbox.path("config")}};
    // A umask of 0 removes nothing, so the 0700 and 0600 checked below must come from the modes
    // the tool itself asks for.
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
    // Without a name the command aims at the default place again, where the first key already is,
    // and so must fail.
    EXPECT_EQ(testing::runTool(sandbox, {"--new-key"}, options).exitStatus, 1);
    EXPECT_EQ(sandbox.read("config/huffcrypt/key"), before);
}

// --new-iv prints an IV in the form HUFFCRYPT_IV takes, a new one each time.
TEST(NewIvTest, PrintsAnIvForHuffcryptIv) {
    // No key file is written or named here: printing an IV must work without one.
    Sandbox sandbox;
    ToolOptions options;
    ToolResult first = testing::runTool(sandbox, {"--new-iv"}, options);
    ToolResult second = testing::runTool(sandbox, {"--new-iv"}, options);
    ASSERT_EQ(first.exitStatus, 0);
    EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{8} [0-9a-f]{8}\n"))) << first.out;
    EXPECT_NE(first.out, second.out);
    std::uint32_t iv[2];
    // Drops the newline, then checks that the program's own parser accepts the two words.
    EXPECT_TRUE(parseWords(first.out.substr(0, first.out.size() - 1), iv));
}

// A pipe given as INPUT is read once into memory and encoded like the same bytes in a file.
TEST(CommandLineInputTest, PipeInputEqualsFileInput) {
    Sandbox sandbox;
    sandbox.write("key", defaultKeyFile(), 0600);
    std::mt19937 random(99);
    std::string input(700000, '\0');
    // About four bytes in five are 'x', so the byte counts are far from equal and the codes differ
    // in length.
    for (char& c : input) c = static_cast<char>(random() % 5 == 0 ? random() : 'x');
    sandbox.write("in", input);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    ASSERT_EQ(testing::runTool(sandbox, {"in", "from-file"}, options).exitStatus, 0);

    ASSERT_EQ(mkfifo(sandbox.path("fifo").c_str(), 0600), 0);
    // The writer has to be a process of its own: opening a FIFO for writing blocks until a reader
    // opens it, and 700000 bytes are more than a pipe holds by default.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        std::ofstream(sandbox.path("fifo"), std::ios::binary) << input;
        // The temporary stream is destroyed, and so flushed, at the end of the statement above.
        // _exit then skips the exit handlers the child inherited from the test process.
        _exit(0);
    }
    options.stdinPath = sandbox.path("fifo");
    ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "from-pipe"}, options);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(sandbox.read("from-pipe"), sandbox.read("from-file"));
    // Equal outputs could both be wrong in the same way, so one of them is also checked against
    // the input.
    expectEncodingOf(sandbox.read("from-file"), input);
}

// Every thread count gives the bytes of one thread, for files read in place and for pipes, whose
// copy (in memory up to 16 MiB, in a spill file beyond) is what the threads read.
TEST(ThreadsTest, EveryThreadCountGivesTheSameBytes) {
    const std::uint32_t seed = 4711;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Sizes are 3 MiB and 2.5 MiB (5 << 19 is 2621440 bytes).
    std::string uniform(3 << 20, '\0'), skewed(5 << 19, '\0'), text;
    for (char& c : uniform) c = static_cast<char>(random());
    for (char& c : skewed) c = static_cast<char>(random() % 10 == 0 ? random() % 256 : 'e');
    const char* words[] = {"encode ", "the ", "bytes ", "ONCE ", "and\n", "42 "};
    while (text.size() < (1 << 20) + 12345) text += words[random() % 6];
    struct Input {
        std::string name;
        std::string bytes;
    };
    // The first entries have fewer bytes than the larger thread counts, so some threads can have
    // nothing to do.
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
        // 3 and 7 do not divide the 2621440 bytes of skewed evenly, so equal shares cannot be
        // whole numbers of bytes.
        for (const char* threads : {"2", "3", "7", "16", "0"}) {
            ToolResult result = testing::runTool(sandbox, {"-q", "-T", threads, "in", "many"}, options);
            // Stops here on failure, as "many" could still hold the correct output of the previous
            // thread count.
            ASSERT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(sandbox.read("many"), sandbox.read("one")) << threads << " threads";
        }
    }

    // One size on each side of the 16 MiB kept in memory. The 2 MiB are a cut piece of skewed, the
    // 20 MiB eight whole copies of it.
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
        // A copy, so that the FIFO does not stay as standard input for the next size's run from a
        // file.
        ToolOptions fromPipe = options;
        fromPipe.stdinPath = sandbox.path("fifo");
        ToolResult result = testing::runTool(sandbox, {"-q", "-T", "4", "-", "many"}, fromPipe);
        waitpid(writer, nullptr, 0);
        // mkfifo fails on a name that exists, so the FIFO must go before the next size. Reaping
        // and unlinking come before the ASSERT, which may leave the test.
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
    // all256 holds every byte value three times. With 256 equal counts a Huffman tree is balanced
    // and each code has 8 bits, so nothing is compressed.
    std::string uniform(300000, '\0'), skewed(300000, '\0'), all256(256 * 3, '\0');
    for (char& c : uniform) c = static_cast<char>(random());
    for (char& c : skewed) c = static_cast<char>(random() % 10 == 0 ? random() % 256 : 'e');
    for (std::size_t i = 0; i < all256.size(); ++i) all256[i] = static_cast<char>(i % 256);
    // The single symbol is the degenerate case: a tree of one leaf has no branch to take a code
    // bit from.
    inputs = {{"random", uniform}, {"skewed", skewed}, {"single symbol", std::string(1000, 'z')}, {"all 256", all256}};
    Sandbox sandbox;
    sandbox.write("key", defaultKeyFile(), 0600);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        sandbox.write("in", input.bytes);
        // "out" is left in place between inputs, so runs after the first replace an existing
        // output, which may be longer or shorter than the new one.
        ToolResult result = testing::runTool(sandbox, {"in", "out"}, options);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        expectEncodingOf(sandbox.read("out"), input.bytes);
    }
}

}  // namespace
}  // namespace huffcrypt::commandLineTests
