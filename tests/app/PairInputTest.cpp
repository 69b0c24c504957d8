// A pair's INPUT: OUTPUT written over INPUT still makes a pair that decodes, and INPUT changed
// once its tag was checked, before the decoding pass read it, is found and refused.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PairAuthenticationFixture.h"
#include "support/Strace.h"
#include "support/TempDirectory.h"

namespace huffcrypt::pairAuthenticationTests {
namespace {

// ---- In place ----

// OUTPUT the same file as INPUT: the pair still decodes, to another file or in place again.
TEST_F(PairAuthenticationTest, EncodingInPlaceRoundTrips) {
    const std::string input = mixedInput(100000, 31);
    sandbox_.write("f", input);
    ToolResult encoded = run({"-q", "--counts", "c", "f", "f"});
    ASSERT_EQ(encoded.exitStatus, 0) << encoded.err;
    EXPECT_EQ(sandbox_.read("f").size(), encodedBytes(countsOf(input)));
    EXPECT_EQ(decoded("c", "f"), input);
    ToolResult back = run({"-q", "-d", "--counts", "c", "f", "f"});
    ASSERT_EQ(back.exitStatus, 0) << back.err;
    EXPECT_TRUE(sandbox_.read("f") == input);
    EXPECT_TRUE(sandbox_.temporaryFiles().empty());
}

// ---- INPUT changed between the passes ----

#if !defined(HUFFCRYPT_CROSS_BUILD)

// Waits until strace's log shows `count` calls of pread64 begun (the last one held), or until
// strace ended or a minute went by. @return whether it did.
bool waitForReads(pid_t strace, const std::string& log, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(strace), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) return false;
        std::string text = testing::readAll(log);
        std::size_t seen = 0;
        for (std::size_t at = 0; (at = text.find("pread64(", at)) != std::string::npos; ++at) ++seen;
        if (seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The reads of INPUT in strace's log (-xx: every byte as \\xHH), as it shows them: from the
// bytes read on, past the descriptor.
std::vector<std::string> readsIn(const std::string& log) {
    std::vector<std::string> reads;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("pread64(") != std::string::npos) reads.push_back(line.substr(line.find('>') + 1));
    }
    return reads;
}

// The bytes a read gave, as strace shows them.
std::string bytesOfRead(const std::string& read) {
    std::size_t start = read.find('"');
    return start == std::string::npos ? read : read.substr(start, read.find('"', start + 1) - start + 1);
}

// Runs decoding and -t on the pair of 16 'y' and 16 'n' with INPUT rewritten once its tag was
// checked: strace holds the decoding pass's first read of INPUT while `change` is made to its 4
// bytes (32 one-bit codes: the first 'y' is bit 7 of byte 0, the last 'n' bit 0 of byte 3). Each
// run must fail with the message that INPUT changed, and decoding must leave its old OUTPUT.
void expectChangeBetweenThePassesRefused(const Sandbox& sandbox, const ToolOptions& plain,
                                         const std::function<void(char* bytes)>& change) {
    const std::string encoding = sandbox.read("o");
    ASSERT_EQ(encoding.size(), 4U);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(sandbox.path("o").c_str(), resolved), nullptr);
    testing::TempDirectory logs;

    // strace traces the reads of INPUT only (-P), and counts only those for the hold.
    auto traced = [&](const std::string& log, const std::string& injection) {
        ToolOptions options = plain;
        options.environment["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under strace
        options.wrapper = {testing::kStrace, "-f", "-qq", "-y", "-xx", "-P", resolved, "-o", log, "-e", "trace=pread64"};
        if (!injection.empty()) options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + injection});
        return options;
    };
    const std::vector<std::vector<std::string>> runs = {{"-d", "--counts", "c", "o", "back"}, {"-t", "--counts", "c", "o"}};
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments[0]);
        sandbox.write("o", encoding);
        sandbox.write("back", kPrecious, 0640);
        // A run left alone shows which read begins the decoding pass: the second from offset 0.
        std::string dryLog = logs.path() + "/dry" + arguments[0];
        ToolResult dry = testing::runTool(sandbox, arguments, traced(dryLog, ""));
        ASSERT_EQ(dry.exitStatus, 0) << dry.err;
        std::vector<std::string> dryReads = readsIn(dryLog);
        std::size_t secondPass = 0, starts = 0;
        for (std::size_t i = 0; i < dryReads.size() && secondPass == 0; ++i) {
            if (dryReads[i].find(", 0) = ") != std::string::npos && ++starts == 2) secondPass = i + 1;
        }
        ASSERT_GT(secondPass, 0U) << "no second pass over INPUT";
        sandbox.write("back", kPrecious, 0640);
        const FileState old = stateOf(sandbox, "back");

        std::string log = logs.path() + "/held" + arguments[0];
        ToolOptions held = traced(log, "pread64:delay_enter=2000000:when=" + std::to_string(secondPass));
        pid_t strace = testing::startTool(sandbox, arguments, held);
        bool reached = waitForReads(strace, log, secondPass);
        if (reached) {
            int descriptor = open(sandbox.path("o").c_str(), O_RDWR);
            char bytes[4];
            bool changed = descriptor >= 0 && pread(descriptor, bytes, 4, 0) == 4;
            change(bytes);
            changed = changed && pwrite(descriptor, bytes, 4, 0) == 4;
            if (descriptor >= 0) close(descriptor);
            EXPECT_TRUE(changed);
        }
        ToolResult result = testing::finishTool(sandbox, strace, held);
        ASSERT_TRUE(reached) << "the run never reached its decoding pass: " << result.err;
        // The held read is the decoding pass's first and saw the new bytes.
        std::vector<std::string> reads = readsIn(log);
        ASSERT_GE(reads.size(), secondPass);
        EXPECT_NE(reads[secondPass - 1].find("(DELAYED)"), std::string::npos) << reads[secondPass - 1];
        EXPECT_NE(bytesOfRead(reads[secondPass - 1]), bytesOfRead(reads[0]))
            << "the change came too late for the decoding pass: " << reads[secondPass - 1];

        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "huffcrypt: o: the file changed while it was being read\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(stateOf(sandbox, "back"), old);
        EXPECT_TRUE(sandbox.temporaryFiles().empty());
    }
}

// The first 'y' and the last 'n' swap codes: the counts, the length and every code still fit,
// and only the bytes differ from those the tag covered.
TEST_F(PairAuthenticationTest, InputChangedAfterItsTagIsRefused) {
    REQUIRE_STRACE();
    ASSERT_NO_FATAL_FAILURE(encode(kYesNo, "c", "o"));
    expectChangeBetweenThePassesRefused(sandbox_, options_, [](char* bytes) {
        bytes[0] = static_cast<char>(bytes[0] ^ 0x80);
        bytes[3] = static_cast<char>(bytes[3] ^ 0x01);
    });
}

// The first 'y' alone becomes an 'n', so the decoded bytes no longer fit the counts. The key, the
// IV and the counts were all authenticated by then, so only the change of INPUT can make the
// decoder's checks fail: that change is what the run reports, not "wrong key, IV or counts
// file".
TEST_F(PairAuthenticationTest, InputChangedAfterItsTagSoThatItNoLongerFitsIsReportedAsChanged) {
    REQUIRE_STRACE();
    ASSERT_NO_FATAL_FAILURE(encode(kYesNo, "c", "o"));
    expectChangeBetweenThePassesRefused(sandbox_, options_, [](char* bytes) { bytes[0] = static_cast<char>(bytes[0] ^ 0x80); });
}

#endif

}  // namespace
}  // namespace huffcrypt::pairAuthenticationTests
