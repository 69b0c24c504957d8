// The counts file and OUTPUT are committed as one pair: both become the new files, or neither.
// Under an exclusive lock on their directory an existing counts file gets a second name
// (.huffcrypt-old-XXXXXX-NAME, a hard link, or the file itself moved there where a link is
// refused), the new counts file is renamed over the counts name, the new OUTPUT over OUTPUT, and
// the second name is removed; a failed rename of OUTPUT puts the old counts back. Runs that
// commit into the same directories take the locks in one order. strace holds one run between its
// two renames, or between its two locks, while another runs; fails the renames and links in
// turn; and holds a run between its renames to kill it. Skipped when strace is not installed (a
// failure under CI).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sys/file.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/EncodingCheck.h"
#include "support/ToolRunner.h"
#include "support/FileState.h"
#include "support/PairFile.h"
#include "support/Strace.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;
using testing::byteCountsOf;
using testing::FileState;
using testing::kStrace;
using testing::readAll;
using testing::stateOf;

const char* const kKeyFile = "key = 1 2 3 4 5 6 7 8\niv = 9 a\n";
const CipherSettings kSettings = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}};


// The environment of a run. LeakSanitizer cannot work in a process that strace traces, so in
// sanitizer builds the leak check is left to the other tests.
std::map<std::string, std::optional<std::string>> runEnvironment() {
    return {{"HUFFCRYPT_KEY_FILE", "key"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// A run of the tool under strace (these system calls traced, with these "-e inject=..." values),
// its log written to `log`.
ToolOptions traced(const std::string& syscalls, const std::vector<std::string>& injections, const std::string& log) {
    ToolOptions options;
    options.environment = runEnvironment();
    options.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=" + syscalls};
    for (const std::string& injection : injections) {
        options.wrapper.push_back("-e");
        options.wrapper.push_back("inject=" + injection);
    }
    options.timeoutSeconds = 120;
    return options;
}

ToolOptions plain() {
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    options.timeoutSeconds = 120;
    return options;
}

// Seeded input: mostly a few letters, and other bytes, their mix set by `seed`.
std::string randomInput(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string input(size, '\0');
    unsigned letters = 3 + seed % 7;
    for (char& c : input) c = static_cast<char>(random() % 4 == 0 ? random() : 'a' + random() % letters);
    return input;
}

// Decoding `encoding` with `counts` (both in the sandbox) gives `expected`.
void expectDecodesTo(const Sandbox& sandbox, const std::string& counts, const std::string& encoding,
                     const std::string& expected) {
    SCOPED_TRACE("-d --counts " + counts + " " + encoding);
    ToolResult result = testing::runTool(sandbox, {"-q", "-d", "--counts", counts, encoding, "back"}, plain());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::string bytes = sandbox.exists("back") ? sandbox.read("back") : "";
    unlink(sandbox.path("back").c_str());
    EXPECT_TRUE(bytes == expected) << "decoded to " << bytes.size() << " other bytes, not the " << expected.size() << " expected";
}

// `counts` and `encoding` (in the sandbox) are one pair made from `input`: the counts file is of
// version 2, fits the key and holds the input's byte counts, and the encoding is the input's
// under the IV that counts file names. Every pair has an IV of its own, so an OUTPUT beside
// another run's counts file fails this.
void expectPairOf(const Sandbox& sandbox, const std::string& counts, const std::string& encoding,
                  const std::string& input) {
    SCOPED_TRACE("the pair " + counts + " and " + encoding);
    testing::expectPairOf(sandbox.read(counts), sandbox.read(encoding), input, kSettings);
}

// A pair made by the tool: "c" and "o", from `input` (written to "old").
void makePair(const Sandbox& sandbox, const std::string& input) {
    sandbox.write("old", input, 0644);
    ToolResult result = testing::runTool(sandbox, {"-q", "--counts", "c", "old", "o"}, plain());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_NO_FATAL_FAILURE(expectPairOf(sandbox, "c", "o", input));
}

// Waits until strace's log shows `count` calls of `syscall` begun (the last may be held), or
// until `strace` (a child of this process) ended or a minute went by. @return whether it did.
bool waitForCalls(pid_t strace, const std::string& log, const std::string& syscall, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(strace), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            return false;
        }
        std::string text = readAll(log);
        std::size_t seen = 0;
        for (std::size_t at = 0; (at = text.find(syscall + "(", at)) != std::string::npos; ++at) ++seen;
        if (seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const std::string kOldCounts = R"(\.huffcrypt-old-[A-Za-z0-9]{6}-c)";
const std::string kNewCounts = R"(\.huffcrypt-new-[A-Za-z0-9]{6}-c)";
const std::string kNewOutput = R"(\.huffcrypt-new-[A-Za-z0-9]{6}-o)";

// Two runs at once on one pair: run A is held by strace between its two renames, with the
// directory locked, and run B, started then, commits its pair only after A's: both succeed and
// the pair is B's, whole. Without the lock B's pair would land inside A's commit, and A's OUTPUT
// would end up beside B's counts.
TEST(PairCommitTest, TwoRunsOnOnePairCommitOneAfterTheOther) {
    REQUIRE_STRACE();
    const std::uint32_t seed = 6021;
    std::cout << "  seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string a = randomInput(20000, seed), b = randomInput(20000, seed + 1);
    ASSERT_NE(byteCountsOf(a), byteCountsOf(b));
    Sandbox sandbox;
    testing::TempDirectory logs;  // the runs' own output, apart from the pair's directory
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("a", a);
    sandbox.write("b", b);
    ASSERT_NO_FATAL_FAILURE(makePair(sandbox, randomInput(20000, seed + 2)));

    std::string log = logs.path() + "/strace";
    ToolOptions heldRun = traced("renameat", {"renameat:delay_enter=1500000:when=2"}, log);
    heldRun.stdoutPath = logs.path() + "/a.out";
    heldRun.stderrPath = logs.path() + "/a.err";
    pid_t runA = testing::startTool(sandbox, {"--counts", "c", "a", "o"}, heldRun);
    // A is held once its second rename (OUTPUT's) has begun, with the old counts under their
    // second name.
    bool held = waitForCalls(runA, log, "renameat", 2);
    std::vector<std::string> whileHeld = sandbox.temporaryFiles();

    ToolOptions secondRun = plain();
    secondRun.stdoutPath = logs.path() + "/b.out";
    secondRun.stderrPath = logs.path() + "/b.err";
    pid_t runB = held ? testing::startTool(sandbox, {"--counts", "c", "b", "o"}, secondRun) : -1;
    ToolResult resultA = testing::finishTool(sandbox, runA, heldRun);
    ASSERT_TRUE(held) << "run A never reached its second rename: status " << resultA.exitStatus << ", "
                      << readAll(logs.path() + "/a.err");
    ToolResult resultB;
    if (runB > 0) resultB = testing::finishTool(sandbox, runB, secondRun);
    ASSERT_TRUE(std::any_of(whileHeld.begin(), whileHeld.end(), [](const std::string& name) {
        return std::regex_match(name, std::regex(kOldCounts));
    })) << "no second name of the old counts while A was held";

    EXPECT_EQ(resultA.exitStatus, 0);
    EXPECT_EQ(resultB.exitStatus, 0);
    EXPECT_EQ(readAll(logs.path() + "/a.out"), "OK\n");
    EXPECT_EQ(readAll(logs.path() + "/a.err"), "");
    EXPECT_EQ(readAll(logs.path() + "/b.out"), "OK\n");
    EXPECT_EQ(readAll(logs.path() + "/b.err"), "");
    // B committed last: the pair is B's (its counts, and its OUTPUT under the IV they name), and
    // it decodes.
    expectPairOf(sandbox, "c", "o", b);
    expectDecodesTo(sandbox, "c", "o", b);
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

// Names the tool may have left in a directory of the sandbox.
std::vector<std::string> temporaryNamesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(".huffcrypt-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Two runs whose pairs lie in the same two directories the other way round (A: counts in x,
// OUTPUT in y; B: counts in y, OUTPUT in x) take the directories' locks in one order, that of
// their device and inode numbers: A is held by strace before its second lock, holding its first,
// while B starts. Taken in each run's own order (counts first), A would wait for y, which B holds,
// and B for x, which A holds; the deadline of each run turns that into a failure.
TEST(PairCommitTest, RunsTakeTheDirectoryLocksInOneOrder) {
    REQUIRE_STRACE();
    const std::string a = randomInput(20000, 51), b = randomInput(20000, 52);
    Sandbox sandbox;
    testing::TempDirectory logs;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("a", a);
    sandbox.write("b", b);
    sandbox.makeDirectory("x");
    sandbox.makeDirectory("y");

    std::string log = logs.path() + "/strace";
    ToolOptions heldRun = traced("flock", {"flock:delay_enter=1500000:when=2"}, log);
    heldRun.stdoutPath = logs.path() + "/a.out";
    heldRun.stderrPath = logs.path() + "/a.err";
    heldRun.timeoutSeconds = 60;
    pid_t runA = testing::startTool(sandbox, {"-q", "--counts", "x/c", "a", "y/o"}, heldRun);
    bool held = waitForCalls(runA, log, "flock", 2);

    ToolOptions secondRun = plain();
    secondRun.stdoutPath = logs.path() + "/b.out";
    secondRun.stderrPath = logs.path() + "/b.err";
    secondRun.timeoutSeconds = 60;
    pid_t runB = held ? testing::startTool(sandbox, {"-q", "--counts", "y/c", "b", "x/o"}, secondRun) : -1;
    ToolResult resultA = testing::finishTool(sandbox, runA, heldRun);
    ToolResult resultB;
    if (runB > 0) resultB = testing::finishTool(sandbox, runB, secondRun);
    ASSERT_TRUE(held) << "run A never reached its second lock: status " << resultA.exitStatus << ", "
                      << readAll(logs.path() + "/a.err");

    EXPECT_EQ(resultA.exitStatus, 0) << "signal " << resultA.signalNumber << ", " << readAll(logs.path() + "/a.err");
    EXPECT_EQ(resultB.exitStatus, 0) << "signal " << resultB.signalNumber << ", " << readAll(logs.path() + "/b.err");
    expectDecodesTo(sandbox, "x/c", "y/o", a);
    expectDecodesTo(sandbox, "y/c", "x/o", b);
    EXPECT_TRUE(temporaryNamesIn(sandbox.path("x")).empty());
    EXPECT_TRUE(temporaryNamesIn(sandbox.path("y")).empty());
}

// One call the commit makes, as strace -y shows it: the system call, a pattern for its arguments
// (descriptors with their paths, names in quotes) and one for its result.
struct Call {
    std::string syscall;
    std::string arguments;
    std::string result;
};

// Whether strace's line is the call. Without the names (strace, not root, cannot read the
// memory of a tool that has made itself non-dumpable), only the system call and its result.
bool isCall(const std::string& line, const Call& call, bool namesShown) {
    std::string arguments = namesShown ? call.arguments : "[^\"]*";
    return std::regex_search(line, std::regex("^\\d+ +" + call.syscall + "\\(" + arguments + "\\) += " + call.result));
}

const std::string kDirectory = R"(\d+<[^>]*>)";
Call renameCall(const std::string& from, const std::string& to, const std::string& result) {
    return {"renameat", kDirectory + ", \"" + from + "\", " + kDirectory + ", \"" + to + "\"", result};
}
Call linkOfOldCounts(const std::string& result) {
    return {"linkat", kDirectory + ", \"c\", " + kDirectory + ", \"" + kOldCounts + "\", 0", result};
}
Call unlinkCall(const std::string& name) { return {"unlinkat", kDirectory + ", \"" + name + "\", 0", "0"}; }
const std::string kInjectedEIO = R"(-1 EIO .*\(INJECTED\))";

// A commit over an existing pair (old counts and old OUTPUT made by a first run) or over none,
// with renames or links failed by strace. strace's log must show the calls the commit is
// documented to make, in order; the run ends with its message and the old pair exactly as it was
// (or no pair), or, with no failure, the new pair and no second name left.
struct CommitCase {
    std::string label;
    bool pairExists;
    std::vector<std::string> injections;
    std::string failed;  // the file the message names ("" when the run succeeds)
    std::string error = "Input/output error";
    std::vector<Call> calls = {};
};

std::ostream& operator<<(std::ostream& out, const CommitCase& commit) { return out << commit.label; }

std::vector<CommitCase> commitCases() {
    std::vector<CommitCase> cases = {
        {"OutputRenameFails", true, {"renameat:error=EIO:when=2"}, "o", "Input/output error",
         {linkOfOldCounts("0"), renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", kInjectedEIO),
          renameCall(kOldCounts, "c", "0")}},
        {"OutputRenameFailsWithNoPair", false, {"renameat:error=EIO:when=2"}, "o", "Input/output error",
         {renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", kInjectedEIO), unlinkCall("c")}},
        // A file system without RENAME_EXCHANGE: the commit does not need it.
        {"OutputRenameFailsWithoutRenameExchange", true, {"renameat2:error=EINVAL", "renameat:error=EIO:when=2"}, "o",
         "Input/output error",
         {linkOfOldCounts("0"), renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", kInjectedEIO),
          renameCall(kOldCounts, "c", "0")}},
        {"OutputRenameFailsWithoutRenameExchangeWithNoPair", false, {"renameat2:error=EINVAL", "renameat:error=EIO:when=2"},
         "o", "Input/output error",
         {renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", kInjectedEIO), unlinkCall("c")}},
        // The counts file's own rename fails: the old one keeps its name, the second name goes.
        {"CountsRenameFails", true, {"renameat:error=EIO:when=1"}, "c", "Input/output error",
         {linkOfOldCounts("0"), renameCall(kNewCounts, "c", kInjectedEIO), unlinkCall(kOldCounts)}},
        {"CountsRenameFailsWithNoPair", false, {"renameat:error=EIO:when=1"}, "c", "Input/output error",
         {renameCall(kNewCounts, "c", kInjectedEIO)}},
        // A link that fails for another reason than a refusal fails the run before any rename.
        {"OldCountsLinkFails", true, {"linkat:error=EIO:when=3"}, "c", "Input/output error", {linkOfOldCounts(kInjectedEIO)}},
        // No failure: the new pair, and the old counts' second name removed.
        {"Succeeds", true, {}, "", "",
         {linkOfOldCounts("0"), renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", "0"), unlinkCall(kOldCounts)}},
        {"SucceedsWithNoPair", false, {}, "", "", {renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", "0")}},
    };
    // Where a hard link is refused, the old counts file itself moves to the second name, and back
    // when a rename fails. The two temporary files are linked first, so the old counts' link is
    // the third linkat; it then takes a renameat of its own, and OUTPUT's rename is the third.
    for (const char* refusal : {"EPERM", "EMLINK", "ENOSYS", "EOPNOTSUPP"}) {
        Call refused = linkOfOldCounts(std::string("-1 ") + refusal + R"( .*\(INJECTED\))");
        std::string link = std::string("linkat:error=") + refusal + ":when=3";
        cases.push_back({std::string("LinkRefused") + refusal + "_OutputRenameFails", true,
                         {link, "renameat:error=EIO:when=3"}, "o", "Input/output error",
                         {refused, renameCall("c", kOldCounts, "0"), renameCall(kNewCounts, "c", "0"),
                          renameCall(kNewOutput, "o", kInjectedEIO), renameCall(kOldCounts, "c", "0")}});
    }
    cases.push_back({"LinkRefused_CountsRenameFails", true, {"linkat:error=EPERM:when=3", "renameat:error=EIO:when=2"}, "c",
                     "Input/output error",
                     {linkOfOldCounts(R"(-1 EPERM .*\(INJECTED\))"), renameCall("c", kOldCounts, "0"),
                      renameCall(kNewCounts, "c", kInjectedEIO), renameCall(kOldCounts, "c", "0")}});
    cases.push_back({"LinkRefused_Succeeds", true, {"linkat:error=EPERM:when=3"}, "", "",
                     {linkOfOldCounts(R"(-1 EPERM .*\(INJECTED\))"), renameCall("c", kOldCounts, "0"),
                      renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", "0"), unlinkCall(kOldCounts)}});
    return cases;
}

class CommitFaultTest : public ::testing::TestWithParam<CommitCase> {};

TEST_P(CommitFaultTest, LeavesTheOldPairOrTheNew) {
    REQUIRE_STRACE();
    const CommitCase& commit = GetParam();
    const std::string oldInput = randomInput(6000, 71), newInput = randomInput(6000, 72);
    ASSERT_NE(byteCountsOf(oldInput), byteCountsOf(newInput));
    Sandbox sandbox;
    testing::TempDirectory logs;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("new", newInput, 0644);
    if (commit.pairExists) {
        ASSERT_NO_FATAL_FAILURE(makePair(sandbox, oldInput));
        // Modes other than a new file's, to see that they stay.
        chmod(sandbox.path("c").c_str(), 0604);
        chmod(sandbox.path("o").c_str(), 0640);
    }
    FileState countsBefore, outputBefore;
    if (commit.pairExists) {
        countsBefore = stateOf(sandbox, "c");
        outputBefore = stateOf(sandbox, "o");
    }

    std::string log = logs.path() + "/strace";
    ToolResult result = testing::runTool(sandbox, {"--counts", "c", "new", "o"},
                                         traced("renameat,renameat2,linkat,unlinkat", commit.injections, log));
    std::string text = readAll(log);

    // The calls, in order, each on a line of its own.
    bool namesShown = text.find(", \".huffcrypt-new-") != std::string::npos;
    if (testing::runningAsRoot()) {
        EXPECT_TRUE(namesShown) << "strace as root reads every name\n" << text;
    }
    if (!namesShown) std::cout << "  strace shows no names: only the calls and their results are checked\n";
    std::istringstream lines(text);
    std::string line;
    for (const Call& call : commit.calls) {
        bool found = false;
        while (!found && std::getline(lines, line)) found = isCall(line, call, namesShown);
        EXPECT_TRUE(found) << "no " << call.syscall << "(" << call.arguments << ") = " << call.result << " (in order) in\n"
                           << text;
    }
    EXPECT_TRUE(sandbox.temporaryFiles().empty()) << text;

    if (commit.failed.empty()) {
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, "OK\n");
        EXPECT_EQ(result.err, "");
        expectPairOf(sandbox, "c", "o", newInput);
        expectDecodesTo(sandbox, "c", "o", newInput);
        if (commit.pairExists) {
            // The old files' modes are kept.
            EXPECT_EQ(sandbox.statusOf("c").st_mode, countsBefore.mode);
            EXPECT_EQ(sandbox.statusOf("o").st_mode, outputBefore.mode);
        }
        return;
    }
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "huffcrypt: " + commit.failed + ": " + commit.error + "\n");
    if (!commit.pairExists) {
        EXPECT_FALSE(sandbox.exists("c"));
        EXPECT_FALSE(sandbox.exists("o"));
        return;
    }
    // The old pair as it was: the same files (content, inode, mode), and still a whole pair.
    EXPECT_EQ(stateOf(sandbox, "c"), countsBefore);
    EXPECT_EQ(stateOf(sandbox, "o"), outputBefore);
    expectDecodesTo(sandbox, "c", "o", oldInput);
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Commits, CommitFaultTest, ::testing::ValuesIn(commitCases()),
                         [](const auto& commit) { return commit.param.label; });

// Old counts and old OUTPUT (a pair made from oldInput) and the input of a new run ("new").
struct PairBefore {
    std::string oldInput;
    std::string newInput;
    FileState counts;
    FileState output;
};

void setUpPair(const Sandbox& sandbox, PairBefore& before, std::uint32_t seed) {
    before.oldInput = randomInput(6000, seed);
    before.newInput = randomInput(6000, seed + 1);
    ASSERT_NE(byteCountsOf(before.oldInput), byteCountsOf(before.newInput));
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("new", before.newInput, 0644);
    ASSERT_NO_FATAL_FAILURE(makePair(sandbox, before.oldInput));
    before.counts = stateOf(sandbox, "c");
    before.output = stateOf(sandbox, "o");
}

// What a run stopped between its two renames leaves: exactly two names, each half of a whole
// pair. The old counts file itself under its second name goes with the old OUTPUT still in
// place; the new counts now in place go with the new OUTPUT under its temporary name. Renaming
// either back gives a user a whole pair.
void expectBothPairsWhole(const Sandbox& sandbox, const PairBefore& before) {
    std::vector<std::string> names = sandbox.temporaryFiles();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2U) << ::testing::PrintToString(names);
    const std::string& newOutput = names[0];  // "-new-" sorts before "-old-"
    const std::string& oldCounts = names[1];
    ASSERT_TRUE(std::regex_match(newOutput, std::regex(kNewOutput))) << ::testing::PrintToString(names);
    ASSERT_TRUE(std::regex_match(oldCounts, std::regex(kOldCounts))) << ::testing::PrintToString(names);

    EXPECT_EQ(stateOf(sandbox, oldCounts), before.counts);
    EXPECT_EQ(stateOf(sandbox, "o"), before.output);
    expectDecodesTo(sandbox, oldCounts, "o", before.oldInput);
    expectPairOf(sandbox, oldCounts, "o", before.oldInput);
    expectPairOf(sandbox, "c", newOutput, before.newInput);
    expectDecodesTo(sandbox, "c", newOutput, before.newInput);
}

// Killed (SIGKILL, which nothing can catch) between the two renames: the counts file is new and
// OUTPUT old, and both pairs are whole under the names left.
TEST(PairCommitTest, KilledBetweenTheRenamesLeavesBothPairsWhole) {
    REQUIRE_STRACE();
    Sandbox sandbox;
    testing::TempDirectory logs;
    PairBefore before;
    ASSERT_NO_FATAL_FAILURE(setUpPair(sandbox, before, 81));

    std::string log = logs.path() + "/strace";
    ToolOptions options = traced("renameat", {"renameat:delay_enter=3000000:when=2"}, log);
    pid_t strace = testing::startTool(sandbox, {"--counts", "c", "new", "o"}, options);
    pid_t tool = testing::toolUnder(strace);
    bool held = tool > 0 && waitForCalls(strace, log, "renameat", 2);
    if (held) kill(tool, SIGKILL);
    ToolResult result = testing::finishTool(sandbox, strace, options);
    ASSERT_TRUE(held) << "the run never reached its second rename: status " << result.exitStatus << ", " << result.err;
    EXPECT_EQ(result.signalNumber, SIGKILL) << "strace passes the tool's end on";
    expectBothPairsWhole(sandbox, before);
}

// OUTPUT's rename fails, and so does the rename that would put the old counts back (a disk that
// keeps failing): the old pair cannot come back under its names and the run fails. It must leave
// no less than a crash between the renames: both pairs whole under the names left, the new
// OUTPUT kept beside the new counts that are in place.
TEST(PairCommitTest, FailedPutBackLeavesBothPairsWholeAsACrashWould) {
    REQUIRE_STRACE();
    Sandbox sandbox;
    testing::TempDirectory logs;
    PairBefore before;
    ASSERT_NO_FATAL_FAILURE(setUpPair(sandbox, before, 91));

    // The renames: the new counts (1), the new OUTPUT (2), the old counts back (3).
    std::string log = logs.path() + "/strace";
    ToolResult result = testing::runTool(sandbox, {"--counts", "c", "new", "o"},
                                         traced("renameat", {"renameat:error=EIO:when=2..3"}, log));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("huffcrypt: ", 0), 0U) << result.err;
    expectBothPairsWhole(sandbox, before);
}

// A lock on the directory that another process holds (any user who may read the directory can
// take one) is waited for a while, never for ever: then the run fails and changes nothing.
TEST(PairCommitTest, ALockHeldTooLongFailsTheRunAndChangesNothing) {
    Sandbox sandbox;
    PairBefore before;
    ASSERT_NO_FATAL_FAILURE(setUpPair(sandbox, before, 93));
    int directory = open(sandbox.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(flock(directory, LOCK_EX), 0);
    ToolOptions options = plain();
    options.timeoutSeconds = 120;
    ToolResult result = testing::runTool(sandbox, {"--counts", "c", "new", "o"}, options);
    close(directory);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: c: its directory stays locked by another process (flock), so the pair cannot be put in "
                          "place; nothing was changed\n");
    EXPECT_EQ(stateOf(sandbox, "c"), before.counts);
    EXPECT_EQ(stateOf(sandbox, "o"), before.output);
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

}  // namespace
}  // namespace huffcrypt
