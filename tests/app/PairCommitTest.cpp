// The pair's commit beside other runs, and cut off. Two runs at once on one pair commit one
// after the other, and runs whose pairs lie in the same two directories take the locks in one
// order: strace holds one run between its two renames, or between its two locks, while the
// other starts. A run killed between its renames, or whose put-back fails, leaves both pairs
// whole (a new pair from a file that stays, its counts file alone); a lock held too long fails
// the run and changes nothing.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "PairCommitFixture.h"
#include "support/TempDirectory.h"

namespace huffcrypt::pairCommitTests {
namespace {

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

// Killed in the commit of a new pair (neither file there before). From a file that stays, both
// are linked in under their names directly, and a kill between the two leaves the counts file
// alone, which the same run makes again; from a pipe, whose bytes are gone, OUTPUT has a name of
// its own before the counts file is in place, and the new pair is left whole.
TEST(PairCommitTest, KilledInTheCommitOfANewPair) {
    REQUIRE_STRACE();
    for (bool fromPipe : {false, true}) {
        SCOPED_TRACE(fromPipe ? "from a pipe" : "from a file");
        Sandbox sandbox;
        testing::TempDirectory logs;
        const std::string input = randomInput(6000, 101);
        sandbox.write("key", kKeyFile, 0600);
        sandbox.write("new", input, 0644);
        // Held: from a file, OUTPUT's link (the second linkat); from a pipe, OUTPUT's rename.
        const std::string held = fromPipe ? "renameat" : "linkat";
        const int call = fromPipe ? 1 : 2;
        std::string log = logs.path() + "/strace";
        ToolOptions options = traced(held, {held + ":delay_enter=3000000:when=" + std::to_string(call)}, log);
        pid_t writer = -1;
        if (fromPipe) writer = feedStandardInput(sandbox, options, input);
        pid_t strace = testing::startTool(sandbox, {"--counts", "c", fromPipe ? "-" : "new", "o"}, options);
        pid_t tool = testing::toolUnder(strace);
        bool reached = tool > 0 && waitForCalls(strace, log, held, call);
        if (reached) kill(tool, SIGKILL);
        ToolResult result = testing::finishTool(sandbox, strace, options);
        if (writer > 0) waitpid(writer, nullptr, 0);
        ASSERT_TRUE(reached) << "the run never reached the call: status " << result.exitStatus << ", " << result.err;
        EXPECT_TRUE(sandbox.exists("c"));
        EXPECT_FALSE(sandbox.exists("o"));
        std::vector<std::string> names = sandbox.temporaryFiles();
        if (fromPipe) {
            ASSERT_EQ(names.size(), 1U) << ::testing::PrintToString(names);
            EXPECT_TRUE(std::regex_match(names[0], std::regex(kNewOutput))) << names[0];
            expectDecodesTo(sandbox, "c", names[0], input);
        } else {
            EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
            ToolResult again = testing::runTool(sandbox, {"--counts", "c", "new", "o"}, plain());
            EXPECT_EQ(again.exitStatus, 0) << again.err;
            expectDecodesTo(sandbox, "c", "o", input);
        }
    }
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
}  // namespace huffcrypt::pairCommitTests
