// OUTPUT when its commit fails or is cut off: a failed rename of OUTPUT leaves the counts file
// as it was, a signal that arrives in the middle of a write leaves no partial file, a tmpfs
// without room fails at once (with no room set aside on one with room), and a read-only
// filesystem refuses OUTPUT with EROFS.

#include <signal.h>
#include <string.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FaultInjectionFixture.h"
#include "support/PairFile.h"

namespace huffcrypt::faultTests {
namespace {

// The counts file and OUTPUT are committed together: when OUTPUT's rename fails, the counts file
// is as it was, whether it existed (it traded places with the new one and comes back) or not
// (the new one is removed); with no failure both are new.
TEST(CountsFileFaultTest, FailedOutputRenameLeavesTheCountsFileAsItWas) {
    REQUIRE_STRACE();
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "an existing counts file" : "a new counts file");
        Sandbox sandbox;
        sandbox.write("key", kKeyFile, 0600);
        sandbox.write("in", "abracadabra");
        sandbox.write("out", kPrecious, 0640);
        if (existed) sandbox.write("counts", "old counts\n", 0644);
        FileState outputBefore = stateOf(sandbox, "out");
        // The counts file is put in place first: an existing one by a rename (it keeps a second
        // name until OUTPUT is in place), a new one by a link. OUTPUT's rename is the renameat
        // after it.
        std::string outputRename = std::string("renameat:error=EIO:when=") + (existed ? "2" : "1");
        ToolResult result = testing::runTool(sandbox, {"--counts", "counts", "in", "out"},
                                             injecting("renameat", {outputRename}));
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "huffcrypt: out: Input/output error\n");
        EXPECT_EQ(stateOf(sandbox, "out"), outputBefore);
        if (existed) {
            EXPECT_EQ(sandbox.read("counts"), "old counts\n");
        } else {
            EXPECT_FALSE(sandbox.exists("counts"));
        }
        EXPECT_TRUE(sandbox.temporaryFiles().empty());

        ToolResult clean = testing::runTool(sandbox, {"--counts", "counts", "in", "out"}, injecting("renameat", {}));
        EXPECT_EQ(clean.exitStatus, 0) << clean.err;
        // Both new, and one pair: the counts of "abracadabra" (a 5, b 2, c 1, d 1, r 2) read back
        // with the key, and OUTPUT its encoding under the IV the counts file names.
        const std::string counts = sandbox.read("counts");
        ASSERT_EQ(counts.rfind("huffcrypt-counts 2\n", 0), 0U) << counts.substr(0, 40);
        ByteCounts expected{};
        expected['a'] = 5;
        expected['b'] = 2;
        expected['c'] = 1;
        expected['d'] = 1;
        expected['r'] = 2;
        testing::PairFile pair;
        try {
            pair = testing::readPairFile(counts, kSettings);
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        EXPECT_TRUE(pair.keyFits);
        EXPECT_TRUE(pair.counts == expected);
        testing::expectEncodingOf(sandbox.read("out"), "abracadabra", testing::settingsOfPair(counts, kSettings));
    }
}

// Runs that pick where their temporary file goes: unnamed (O_TMPFILE), or named where the file
// system refuses unnamed files (here: O_TMPFILE made to fail with EOPNOTSUPP).
class SignalDuringWriteTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(SignalDuringWriteTest, EndsByTheSignalAndLeavesNoPartialFile) {
    REQUIRE_STRACE();
    auto [signalNumber, named] = GetParam();
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("in", randomInput(700000, 12));
    std::string syscalls = "write";
    std::vector<std::string> injections = {"write:delay_enter=3000000:when=2"};
    if (named) {
        ToolOptions traced;
        traced.environment = tracedEnvironment();
        int unnamedOpen = 0;
        for (const Call& call : callsOnOurFiles(sandbox, {"in", "out"}, "openat", traced)) {
            if (call.line.find("O_TMPFILE") != std::string::npos) unnamedOpen = call.ordinal;
        }
        ASSERT_GT(unnamedOpen, 0);
        syscalls += ",openat";
        injections.push_back("openat:error=EOPNOTSUPP:when=" + std::to_string(unnamedOpen));
    }
    sandbox.write("out", kPrecious, 0640);
    FileState outputBefore = stateOf(sandbox, "out");
    std::string log = sandbox.path(".strace");
    ToolOptions options = injecting(syscalls, injections, log);
    // The second write (the output's second chunk) is held for 3 s before it starts; the signal
    // sent meanwhile arrives as the write is let go.
    pid_t strace = testing::startTool(sandbox, {"in", "out"}, options);

    // The tool is strace's child; wait until it is held in its second write.
    pid_t tool = testing::toolUnder(strace);
    ASSERT_GT(tool, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = readAll(log);
        std::size_t first = text.find("write(");
        if (first != std::string::npos && text.find("write(", first + 1) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sandbox.temporaryFiles().size(), named ? 1U : 0U) << "an unnamed temporary file has no name to leave";
    kill(tool, signalNumber);
    ToolResult result = testing::finishTool(sandbox, strace, options);

    std::string text = readAll(log);
    EXPECT_NE(text.find(std::string("+++ killed by SIG") + sigabbrev_np(signalNumber)), std::string::npos)
        << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_EQ(result.signalNumber, signalNumber) << "strace passes the tool's end on";
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
    EXPECT_EQ(stateOf(sandbox, "out"), outputBefore);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringWriteTest,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGQUIT), ::testing::Bool()),
                         [](const auto& signal) {
                             return std::string(sigabbrev_np(std::get<0>(signal.param))) +
                                    (std::get<1>(signal.param) ? "_Named" : "_Unnamed");
                         });

// OUTPUT on a tmpfs: its room is not set aside (that would allocate and zero every page before
// the first byte is written), but a tmpfs that plainly lacks the room still fails at once: before
// any byte is written to it, with OUTPUT as it was. With room, the output is whole. On another file
// system (the sandbox's, unless it is a tmpfs) the room is set aside.
TEST(TmpfsOutputTest, NoRoomSetAsideAndNoRoomFailsAtOnce) {
    REQUIRE_STRACE();
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    const std::string input = randomInput(4 << 20, 31);  // about 4 MiB encoded
    sandbox.write("in", input);
    sandbox.makeDirectory("small");
    std::string mountPoint = sandbox.path("small");
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) HUFFCRYPT_SKIP_UNLESS_CI("cannot mount a tmpfs here");
    sandbox.makeDirectory("large");
    if (mount("tmpfs", sandbox.path("large").c_str(), "tmpfs", 0, "size=64m") != 0) {
        umount(mountPoint.c_str());
        HUFFCRYPT_SKIP_UNLESS_CI("cannot mount a tmpfs here");
    }
    sandbox.write("small/out", kPrecious, 0640);
    FileState before = stateOf(sandbox, "small/out");
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("-T ") + threads);
        const std::string log = sandbox.path(".strace");
        ToolOptions traced;
        traced.environment = tracedEnvironment();
        traced.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=fallocate,write,pwrite64"};
        ToolResult result = testing::runTool(sandbox, {"-T", threads, "in", "small/out"}, traced);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "huffcrypt: small/out: No space left on device\n");
        EXPECT_EQ(stateOf(sandbox, "small/out"), before);
        EXPECT_TRUE(sandbox.temporaryFiles().empty());
        std::string calls = sandbox.read(".strace");
        EXPECT_EQ(calls.find(mountPoint + "/"), std::string::npos) << "a call on the small tmpfs:\n" << calls;

        result = testing::runTool(sandbox, {"-T", threads, "in", "large/out"}, traced);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        expectEncodingOf(sandbox.read("large/out"), input);
        EXPECT_EQ(sandbox.read(".strace").find("fallocate("), std::string::npos) << "room set aside on a tmpfs";
        result = testing::runTool(sandbox, {"-T", threads, "in", "plain"}, traced);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        if (!testing::onTmpfs(sandbox.dir())) {
            EXPECT_NE(sandbox.read(".strace").find("fallocate("), std::string::npos) << "no room set aside";
        }
    }
    umount(mountPoint.c_str());
    umount(sandbox.path("large").c_str());
}

// OUTPUT on a read-only filesystem: refused with EROFS, also for root, and an existing file there
// is left as it was.
TEST(ReadOnlyFilesystemTest, RefusesWithEROFS) {
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("in", "abracadabra");
    sandbox.makeDirectory("ro");
    std::string mountPoint = sandbox.path("ro");
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) HUFFCRYPT_SKIP_UNLESS_CI("cannot mount a tmpfs here");
    sandbox.write("ro/out", kPrecious, 0640);
    ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
    FileState before = stateOf(sandbox, "ro/out");
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    for (const char* name : {"ro/out", "ro/new"}) {
        ToolResult result = testing::runTool(sandbox, {"in", name}, options);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, std::string("huffcrypt: ") + name + ": Read-only file system\n");
    }
    EXPECT_EQ(stateOf(sandbox, "ro/out"), before);
    EXPECT_FALSE(sandbox.exists("ro/new"));
    umount(mountPoint.c_str());
}

}  // namespace
}  // namespace huffcrypt::faultTests
