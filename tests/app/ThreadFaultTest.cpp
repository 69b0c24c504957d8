// Runs on threads whose system calls fail: a write on any of decoding's threads, a read of the
// encoding on any of them, and a thread that cannot start (a limit on processes), which fails
// the run with a message that says so. An input of one piece starts no thread, and -T 0 is one
// thread per core the run may use.

#include <sched.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "FaultInjectionFixture.h"

namespace huffcrypt::faultTests {
namespace {

// The key, INPUT ("in") and its encoding ("encoded", with "counts") in the sandbox. settingsIv:
// the encoding under the settings' IV, the bytes a run without --counts gives, rather than under
// a fresh one.
void writeEncoded(Sandbox& sandbox, const std::string& input, bool settingsIv = false) {
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("in", input, 0644);
    ToolOptions plain;
    plain.environment = tracedEnvironment();
    std::vector<std::string> arguments = {"-q", "--counts", "counts", "in", "encoded"};
    if (settingsIv) arguments.insert(arguments.begin() + 1, "--settings-iv");
    ToolResult result = testing::runTool(sandbox, arguments, plain);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
}

// Decoding, on one thread and on four (where a writer thread writes OUTPUT): the K-th write of
// every thread fails, for K from 1 to 6. The run fails with one message naming the file (or, when
// the failed write was that message's own or the OK, as that write allows) and OUTPUT as it was,
// or, when no failed write was the run's own, gives the input back.
TEST(DecodingFaultTest, AFailedWriteOnAnyThreadFailsTheRun) {
    REQUIRE_STRACE();
#ifdef HUFFCRYPT_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime's threads write";
#endif
    const std::string input = randomInput(3 << 20, 21);  // pieces for four threads
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(writeEncoded(sandbox, input));
    const std::string reason = std::strerror(ENOSPC);
    for (const char* threads : {"1", "4"}) {
        bool someRunFailed = false;
        for (int when = 1; when <= 6; ++when) {
            SCOPED_TRACE(std::string("-T ") + threads + ", write number " + std::to_string(when) + " of every thread fails");
            sandbox.write("out", kPrecious, 0640);
            FileState outputBefore = stateOf(sandbox, "out");
            ToolResult result = testing::runTool(sandbox, {"-d", "-T", threads, "--counts", "counts", "encoded", "out"},
                                                 injecting("write", {"write:error=ENOSPC:when=" + std::to_string(when)}));
            std::cout << "  -T " << threads << ", write " << when << " of every thread: status " << result.exitStatus
                      << (result.err.empty() ? "" : ", " + result.err.substr(0, result.err.size() - 1)) << "\n";
            EXPECT_EQ(result.signalNumber, 0);
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
            if (result.exitStatus == 0) {
                EXPECT_EQ(sandbox.read("out"), input);
                continue;
            }
            ASSERT_EQ(result.exitStatus, 1) << result.err;
            if (result.err == "huffcrypt: standard output: " + reason + "\n") {
                EXPECT_EQ(sandbox.read("out"), input);  // only "OK" failed
                continue;
            }
            someRunFailed = true;
            if (!result.err.empty()) {
                EXPECT_EQ(result.err, "huffcrypt: out: " + reason + "\n");
            }
            EXPECT_EQ(stateOf(sandbox, "out"), outputBefore);
        }
        EXPECT_TRUE(someRunFailed);
    }
}

// Decoding reads a file INPUT in place with pread (on threads straight into the decoder's pieces,
// and its checking pass too): the K-th pread of every thread fails, for every K there is.
// The run fails with the message that names INPUT, OUTPUT as it was and no temporary file left.
TEST(DecodingFaultTest, AFailedReadOfTheEncodingFailsTheRun) {
    REQUIRE_STRACE();
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(writeEncoded(sandbox, randomInput(3 << 20, 22)));  // pieces for four threads
    const std::string message = "huffcrypt: encoded: " + std::string(std::strerror(EIO)) + "\n";
    for (const char* threads : {"1", "4"}) {
        const std::vector<std::string> arguments = {"-d", "-T", threads, "--counts", "counts", "encoded", "out"};
        ToolOptions traced;
        traced.environment = tracedEnvironment();
        // The calling thread's: the reading of the decoding pass (the loader's reads are not the run's).
        const std::vector<Call> reads = callsOnOurFiles(sandbox, arguments, "pread64", traced, true);
        ASSERT_FALSE(reads.empty()) << "no pread64 of the encoding";
        for (const Call& call : reads) {
            const int when = call.ordinal;
            SCOPED_TRACE(std::string("-T ") + threads + ", pread64 number " + std::to_string(when) + " of every thread fails");
            sandbox.write("out", kPrecious, 0640);
            FileState outputBefore = stateOf(sandbox, "out");
            ToolResult result =
                testing::runTool(sandbox, arguments, injecting("pread64", {"pread64:error=EIO:when=" + std::to_string(when)}));
            EXPECT_EQ(result.signalNumber, 0);
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err, message);
            EXPECT_EQ(stateOf(sandbox, "out"), outputBefore);
        }
    }
}

// What a run says when a thread it needs cannot start (clone failed with EAGAIN).
std::string cannotStartAThread() { return "huffcrypt: cannot start a thread: " + std::string(std::strerror(EAGAIN)) + "\n"; }

// No thread to be had (a limit on processes, as `ulimit -u` sets): encoding and decoding on four
// threads fail with one message that says so, OUTPUT as it was, whichever thread could not start:
// in encoding, the first three are the first pass's and the fourth (the writer) is the one the
// second pass adds to them, while the first three wait for work; in decoding, four decode, one
// writes and the sixth decrypts what the reading thread hands it.
TEST(ThreadStartFaultTest, FailsTheRunAndSaysSo) {
    REQUIRE_STRACE();
#ifdef HUFFCRYPT_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime starts threads of its own";
#endif
    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(writeEncoded(sandbox, randomInput(3 << 20, 23)));  // pieces for four threads
    struct Run {
        std::vector<std::string> arguments;
        int threads;  // that it starts
    };
    const std::vector<Run> runs = {{{"-T", "4", "in", "out"}, 4},
                                   {{"-d", "-T", "4", "--counts", "counts", "encoded", "out"}, 6}};
    for (const auto& [arguments, threads] : runs) {
        for (int when = 1; when <= threads; ++when) {
            SCOPED_TRACE(arguments[0] + ", thread number " + std::to_string(when) + " cannot start");
            sandbox.write("out", kPrecious, 0640);
            FileState outputBefore = stateOf(sandbox, "out");
            std::string injection = "clone,clone3:error=EAGAIN:when=" + std::to_string(when);
            ToolResult result = testing::runTool(sandbox, arguments, injecting("clone,clone3", {injection}));
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err, cannotStartAThread());
            EXPECT_EQ(stateOf(sandbox, "out"), outputBefore);
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
        }
    }
}

// An input of one piece (256 KiB) or less has no work for a second thread: on four threads it is
// encoded, and its stream decoded, with no thread started, so a limit on processes does not fail
// it; an input of two pieces starts threads and fails.
TEST(ThreadStartFaultTest, StartsNoThreadForAnInputOfOnePiece) {
    REQUIRE_STRACE();
#ifdef HUFFCRYPT_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime starts threads of its own";
#endif
    const std::size_t piece = 256 * 1024;
    struct Case {
        std::size_t size;
        bool encodingStartsThreads;
        bool decodingTried;  // its stream (about as long as the input) clearly one piece
    };
    for (const Case& test : {Case{1, false, true}, Case{100 * 1024, false, true}, Case{piece, false, false},
                             Case{piece + 1, true, false}}) {
        SCOPED_TRACE(std::to_string(test.size) + " bytes");
        Sandbox sandbox;
        ASSERT_NO_FATAL_FAILURE(writeEncoded(sandbox, randomInput(test.size, 31), true));
        const ToolOptions noThreads = injecting("clone,clone3", {"clone,clone3:error=EAGAIN"});
        ToolResult result = testing::runTool(sandbox, {"-q", "-T", "4", "in", "out"}, noThreads);
        if (test.encodingStartsThreads) {
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err, cannotStartAThread());
            continue;
        }
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(sandbox.read("out"), sandbox.read("encoded"));
        expectEncodingOf(sandbox.read("out"), sandbox.read("in"));
        if (!test.decodingTried) continue;
        result = testing::runTool(sandbox, {"-q", "-d", "-T", "4", "--counts", "counts", "encoded", "back"}, noThreads);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(sandbox.read("back"), sandbox.read("in"));
    }
}

// The threads a run started: the clone and clone3 calls in strace's log that made one.
int threadsStarted(const std::string& log) {
    std::ifstream lines(log);
    int started = 0;
    const std::regex made("= [1-9][0-9]*$");
    for (std::string line; std::getline(lines, line);) {
        if (line.find("clone") != std::string::npos && std::regex_search(line, made)) ++started;
    }
    return started;
}

// -T 0 is one thread per core the process may run on: held to two cores, a run starts the
// threads of -T 2, encoding and decoding alike, and -T 1 starts none.
TEST(ThreadStartFaultTest, ZeroThreadsIsOnePerAllowedCore) {
    REQUIRE_STRACE();
#ifdef HUFFCRYPT_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime starts threads of its own";
#endif
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t twoCores;
    CPU_ZERO(&twoCores);
    for (int cpu = 0, held = 0; cpu < CPU_SETSIZE && held < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &twoCores);
            ++held;
        }
    }
    if (CPU_COUNT(&twoCores) < 2) GTEST_SKIP() << "this process may run on one core only";

    Sandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(writeEncoded(sandbox, randomInput(5 << 18, 29)));  // five pieces of 256 KiB
    std::string log = sandbox.path(".strace");
    auto startedBy = [&](std::vector<std::string> arguments) {
        ToolOptions options = injecting("clone,clone3", {}, log);
        options.inChild = [&twoCores] { sched_setaffinity(0, sizeof twoCores, &twoCores); };
        ToolResult result = testing::runTool(sandbox, arguments, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        int started = threadsStarted(log);
        unlink(log.c_str());
        return started;
    };
    for (const std::vector<std::string>& run :
         {std::vector<std::string>{"-q", "in", "out"}, std::vector<std::string>{"-q", "-d", "--counts", "counts", "encoded", "back"}}) {
        SCOPED_TRACE(run[1]);
        auto withThreads = [&](const char* threads) {
            std::vector<std::string> arguments = run;
            arguments.insert(arguments.begin() + 1, {"-T", threads});
            return arguments;
        };
        int onTwo = startedBy(withThreads("2"));
        EXPECT_GE(onTwo, 1);
        EXPECT_EQ(startedBy(withThreads("0")), onTwo);
        EXPECT_EQ(startedBy(withThreads("1")), 0);
    }
    EXPECT_EQ(sandbox.read("back"), sandbox.read("in"));
}

}  // namespace
}  // namespace huffcrypt::faultTests
