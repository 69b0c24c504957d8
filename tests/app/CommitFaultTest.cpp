// The commit's renames and links failed in turn by strace: its log must show the calls the
// commit is documented to make, in order, and the run must end with its message and the old
// pair exactly as it was (or no pair), or, with no failure, with the new pair.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PairCommitFixture.h"
#include "support/TempDirectory.h"

namespace huffcrypt::pairCommitTests {
namespace {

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
// An unnamed file linked in under the name (a new file, or a temporary name of its own).
Call linkInCall(const std::string& name, const std::string& result) {
    return {"linkat", R"(AT_FDCWD(<[^>]*>)?, "/proc/self/fd/\d+", )" + kDirectory + ", \"" + name + "\", AT_SYMLINK_FOLLOW",
            result};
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
    bool fromPipe = false;  // INPUT read once from a pipe (standard input), not a file that stays
};

std::ostream& operator<<(std::ostream& out, const CommitCase& commit) { return out << commit.label; }

std::vector<CommitCase> commitCases() {
    std::vector<CommitCase> cases = {
        {"OutputRenameFails", true, {"renameat:error=EIO:when=2"}, "o", "Input/output error",
         {linkOfOldCounts("0"), renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", kInjectedEIO),
          renameCall(kOldCounts, "c", "0")}},
        // With no pair and INPUT a file that stays, both files are linked in under their names
        // directly (a crash between the two loses nothing a rerun cannot make again).
        {"OutputLinkFailsWithNoPair", false, {"linkat:error=EIO:when=2"}, "o", "Input/output error",
         {linkInCall("c", "0"), linkInCall("o", kInjectedEIO), unlinkCall("c")}},
        // From a pipe, OUTPUT has a name of its own before the counts file is in place, so that a
        // crash between the two leaves the whole new pair.
        {"OutputRenameFailsWithNoPairFromAPipe", false, {"renameat:error=EIO:when=1"}, "o", "Input/output error",
         {linkInCall(kNewOutput, "0"), linkInCall("c", "0"), renameCall(kNewOutput, "o", kInjectedEIO), unlinkCall("c")},
         true},
        // A file system without RENAME_EXCHANGE: the commit does not need it.
        {"OutputRenameFailsWithoutRenameExchange", true, {"renameat2:error=EINVAL", "renameat:error=EIO:when=2"}, "o",
         "Input/output error",
         {linkOfOldCounts("0"), renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", kInjectedEIO),
          renameCall(kOldCounts, "c", "0")}},
        {"OutputLinkFailsWithoutRenameExchangeWithNoPair", false, {"renameat2:error=EINVAL", "linkat:error=EIO:when=2"},
         "o", "Input/output error", {linkInCall("c", "0"), linkInCall("o", kInjectedEIO), unlinkCall("c")}},
        // The counts file's own rename fails: the old one keeps its name, the second name goes.
        {"CountsRenameFails", true, {"renameat:error=EIO:when=1"}, "c", "Input/output error",
         {linkOfOldCounts("0"), renameCall(kNewCounts, "c", kInjectedEIO), unlinkCall(kOldCounts)}},
        {"CountsLinkFailsWithNoPair", false, {"linkat:error=EIO:when=1"}, "c", "Input/output error",
         {linkInCall("c", kInjectedEIO)}},
        // A link that fails for another reason than a refusal fails the run before any rename.
        {"OldCountsLinkFails", true, {"linkat:error=EIO:when=3"}, "c", "Input/output error", {linkOfOldCounts(kInjectedEIO)}},
        // No failure: the new pair, and the old counts' second name removed.
        {"Succeeds", true, {}, "", "",
         {linkOfOldCounts("0"), renameCall(kNewCounts, "c", "0"), renameCall(kNewOutput, "o", "0"), unlinkCall(kOldCounts)}},
        {"SucceedsWithNoPair", false, {}, "", "", {linkInCall("c", "0"), linkInCall("o", "0")}},
        {"SucceedsWithNoPairFromAPipe", false, {}, "", "",
         {linkInCall(kNewOutput, "0"), linkInCall("c", "0"), renameCall(kNewOutput, "o", "0")}, true},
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
    ToolOptions options = traced("renameat,renameat2,linkat,unlinkat", commit.injections, log);
    pid_t writer = -1;
    if (commit.fromPipe) writer = feedStandardInput(sandbox, options, newInput);
    ToolResult result = testing::runTool(sandbox, {"--counts", "c", commit.fromPipe ? "-" : "new", "o"}, options);
    if (writer > 0) waitpid(writer, nullptr, 0);
    std::string text = readAll(log);

    // The calls, in order, each on a line of its own.
    bool namesShown = text.find(", \"") != std::string::npos;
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

}  // namespace
}  // namespace huffcrypt::pairCommitTests
