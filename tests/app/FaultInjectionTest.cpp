// Failures injected into real runs with strace: every call of a kind that touches the run's own
// files fails in turn, and each run must end cleanly: "OK" with the right output, or status 1
// with the message that names the file and the error, the old OUTPUT as it was (content, inode,
// mode), no temporary file, and INPUT unharmed. A failure of the run's own output (its temporary
// file, the link and rename that make it OUTPUT) must fail the run. Reads fail in the middle of
// a pipe; INPUT changes exactly between the passes; signals arrive in the middle of a write held
// open. Skipped when strace is not installed (a failure under CI).

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "huffman/HuffmanTree.h"
#include "support/EncodingCheck.h"
#include "support/ToolRunner.h"
#include "support/FileState.h"
#include "support/PairFile.h"
#include "support/Strace.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;
using testing::FileState;
using testing::kStrace;
using testing::readAll;
using testing::stateOf;

const char* const kKeyFile = "key = 1 2 3 4 5 6 7 8\niv = 9 a\n";
const CipherSettings kSettings = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}};
const char* const kPrecious = "precious old output\n";


// The environment of a traced run. LeakSanitizer cannot work in a process that strace traces, so
// in sanitizer builds the leak check is left to the other tests.
std::map<std::string, std::optional<std::string>> tracedEnvironment() {
    return {{"HUFFCRYPT_KEY_FILE", "key"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

std::string randomInput(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(random() % 3 == 0 ? random() : 'a' + random() % 8);
    return input;
}

void expectEncodingOf(const std::string& output, const std::string& input) {
    testing::expectEncodingOf(output, input, kSettings);
}

// One traced call: its number among the calls of its syscall, and strace's line for it (with -y:
// descriptors shown with the files they lead to).
struct Call {
    int ordinal;
    std::string line;
};

// The calls of one syscall in a normal run, in order, that touch the sandbox's files or stdout.
// mainThreadOnly: the calls of the process's first thread, counted on their own (as strace counts
// "when=" for each thread); mainThreadCalls then gets the number of all its calls of the kind.
std::vector<Call> callsOnOurFiles(const Sandbox& sandbox, const std::vector<std::string>& arguments,
                                  const std::string& syscall, ToolOptions options, bool mainThreadOnly = false,
                                  int* mainThreadCalls = nullptr) {
    std::string log = sandbox.path(".strace");
    options.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=" + syscall};
    ToolResult result = testing::runTool(sandbox, arguments, options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::ifstream lines(log);
    std::vector<Call> calls;
    std::string line;
    int ordinal = 0;
    std::string mainThread;
    while (std::getline(lines, line)) {
        if (line.find(syscall + "(") == std::string::npos || line.find("resumed>") != std::string::npos) continue;
        // strace -f starts each line with the thread's id once the process has more than one.
        std::string thread = line.substr(0, line.find(' '));
        if (mainThread.empty()) mainThread = thread;
        if (mainThreadOnly && thread != mainThread) continue;
        ++ordinal;
        // strace -y names the working directory after AT_FDCWD: that says nothing of the file.
        for (std::size_t at; (at = line.find("AT_FDCWD<")) != std::string::npos;) line.erase(at, line.find('>', at) - at + 1);
        bool ours = line.find(sandbox.dir()) != std::string::npos || line.find(".huffcrypt-") != std::string::npos ||
                    line.find(syscall + "(1<") != std::string::npos;
        if (ours) calls.push_back({ordinal, line});
    }
    if (mainThreadCalls != nullptr) *mainThreadCalls = ordinal;
    unlink(log.c_str());
    return calls;
}

// A run of the tool under strace with these injections ("-e inject=..." values).
ToolOptions injecting(const std::string& syscalls, const std::vector<std::string>& injections,
                      const std::string& log = "/dev/null") {
    ToolOptions options;
    options.environment = tracedEnvironment();
    options.wrapper = {kStrace, "-f", "-qq", "-o", log, "-e", "trace=" + syscalls};
    for (const std::string& injection : injections) {
        options.wrapper.push_back("-e");
        options.wrapper.push_back("inject=" + injection);
    }
    return options;
}

enum class Outcome { kFails, kSucceeds, kEither };

struct Fault {
    std::string syscall;
    std::string error;
    Outcome onOutput;             // a call on the run's own output: the temporary file, link, rename
    Outcome onOthers;             // any other call on the run's files
    std::string succeedsOn = {};  // calls whose line holds this must succeed (a fallback exists)
    std::vector<std::string> options = {};  // before INPUT and OUTPUT
};

std::ostream& operator<<(std::ostream& out, const Fault& fault) { return out << fault.syscall << "/" << fault.error; }

// Whether a call is on the run's own output, and the name a message about it must give ("" when
// the line does not tell).
struct CallTarget {
    bool output = false;
    std::string name;
    bool afterRename = false;  // OUTPUT is the new file by then
};

CallTarget targetOf(const Call& call, const std::string& syscall, const std::string& outputName) {
    const std::string& line = call.line;
    auto mentions = [&](const char* name) {
        return line.find(std::string("/") + name + ">") != std::string::npos ||
               line.find(std::string("\"") + name + "\"") != std::string::npos;
    };
    if (line.find(syscall + "(1<") != std::string::npos) return {false, "standard output"};
    // With --sync, the directory is synced after the rename.
    if (syscall == "fsync" && line.find("/#") == std::string::npos) return {true, outputName, true};
    // An unnamed temporary file shows as DIRECTORY/#INODE (deleted).
    if (line.find("/#") != std::string::npos || line.find(".huffcrypt-") != std::string::npos ||
        line.find("O_TMPFILE") != std::string::npos || syscall == "renameat" || syscall == "linkat") {
        return {true, outputName};
    }
    if (mentions("key")) return {false, "key file key"};
    if (mentions("in")) return {false, "in"};
    if (mentions("out")) return {false, "out"};
    return {false, ""};
}

int errorNumber(const std::string& name) {
    static const std::map<std::string, int> numbers = {
        {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EXDEV", EXDEV},   {"EPERM", EPERM},  {"EACCES", EACCES},
        {"EMFILE", EMFILE}, {"EINVAL", EINVAL}, {"EEXIST", EEXIST}, {"EOPNOTSUPP", EOPNOTSUPP}};
    return numbers.at(name);
}

class FaultInjectionTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultInjectionTest, EveryCallOnTheRunsFilesFailsCleanly) {
    REQUIRE_STRACE();
    const Fault& fault = GetParam();
    const std::string input = randomInput(700000, 11);
    for (bool sameFile : {false, true}) {
        SCOPED_TRACE(sameFile ? "INPUT and OUTPUT the same file" : "separate INPUT and OUTPUT");
        Sandbox sandbox;
        sandbox.write("key", kKeyFile, 0600);
        std::string outputName = sameFile ? "in" : "out";
        std::vector<std::string> arguments = fault.options;
        arguments.insert(arguments.end(), {"in", outputName});
        sandbox.write("in", input, 0644);
        if (!sameFile) sandbox.write("out", kPrecious, 0640);
        ToolOptions traced;
        traced.environment = tracedEnvironment();
        std::vector<Call> calls = callsOnOurFiles(sandbox, arguments, fault.syscall, traced);
        ASSERT_FALSE(calls.empty()) << "no " << fault.syscall << " on the run's files";

        for (const Call& call : calls) {
            SCOPED_TRACE(fault.syscall + " number " + std::to_string(call.ordinal) + " fails with " + fault.error + ": " +
                         call.line);
            sandbox.write("in", input, 0644);
            if (!sameFile) sandbox.write("out", kPrecious, 0640);
            FileState inputBefore = stateOf(sandbox, "in");
            FileState outputBefore = stateOf(sandbox, outputName);

            ToolOptions options = injecting(fault.syscall, {fault.syscall + ":error=" + fault.error +
                                                            ":when=" + std::to_string(call.ordinal)});
            ToolResult result = testing::runTool(sandbox, arguments, options);
            std::cout << "  " << fault << " at call " << call.ordinal << (sameFile ? " (same file)" : "") << ": status "
                      << result.exitStatus << (result.err.empty() ? "" : ", " + result.err.substr(0, result.err.size() - 1))
                      << "\n";

            CallTarget target = targetOf(call, fault.syscall, outputName);
            Outcome required = target.output ? fault.onOutput : fault.onOthers;
            if (!fault.succeedsOn.empty() && call.line.find(fault.succeedsOn) != std::string::npos) {
                required = Outcome::kSucceeds;
            }
            EXPECT_EQ(result.signalNumber, 0);
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
            if (required == Outcome::kFails) {
                EXPECT_EQ(result.exitStatus, 1) << "a failure of the output reported as success";
            } else if (required == Outcome::kSucceeds) {
                EXPECT_EQ(result.exitStatus, 0) << result.err;
            }
            if (result.exitStatus == 0) {
                EXPECT_EQ(result.out, "OK\n");
                EXPECT_EQ(result.err, "");
                expectEncodingOf(sandbox.read(outputName), input);
                continue;
            }
            ASSERT_EQ(result.exitStatus, 1) << result.err;
            EXPECT_EQ(result.out, "");
            if (target.name.empty()) {
                EXPECT_TRUE(std::regex_match(result.err, std::regex("huffcrypt: [^\n]+: [^\n]+\n"))) << result.err;
            } else {
                std::string reason = std::strerror(errorNumber(fault.error));
                // OUTPUT exists: a directory that refuses a new file is named as the cause.
                bool inDirectory = call.line.find("O_TMPFILE") != std::string::npos &&
                                   (fault.error == "EACCES" || fault.error == "EPERM");
                if (inDirectory) reason = "cannot create its replacement in the directory that holds it: " + reason;
                EXPECT_EQ(result.err, "huffcrypt: " + target.name + ": " + reason + "\n");
            }
            if (target.name == "standard output" || target.afterRename) {
                // Only "OK", or syncing what is already renamed, failed: OUTPUT is the new file.
                expectEncodingOf(sandbox.read(outputName), input);
                continue;
            }
            if (!sameFile) {
                EXPECT_EQ(stateOf(sandbox, "in"), inputBefore);
            }
            EXPECT_EQ(stateOf(sandbox, outputName), outputBefore) << result.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Syscalls, FaultInjectionTest,
    ::testing::Values(Fault{"write", "ENOSPC", Outcome::kFails, Outcome::kFails},
                      Fault{"write", "EIO", Outcome::kFails, Outcome::kFails},
                      Fault{"pread64", "EIO", Outcome::kFails, Outcome::kFails},
                      Fault{"read", "EIO", Outcome::kFails, Outcome::kFails},
                      Fault{"close", "EIO", Outcome::kFails, Outcome::kEither},
                      Fault{"renameat", "EIO", Outcome::kFails, Outcome::kEither},
                      Fault{"renameat", "EXDEV", Outcome::kFails, Outcome::kEither},
                      Fault{"linkat", "EIO", Outcome::kFails, Outcome::kEither},
                      Fault{"linkat", "EEXIST", Outcome::kSucceeds, Outcome::kEither},  // another name is tried
                      Fault{"fchmod", "EPERM", Outcome::kFails, Outcome::kEither},
                      Fault{"openat", "EACCES", Outcome::kFails, Outcome::kEither},
                      Fault{"openat", "EMFILE", Outcome::kFails, Outcome::kEither},
                      // A file system without unnamed files: a named temporary file is used.
                      Fault{"openat", "EOPNOTSUPP", Outcome::kFails, Outcome::kEither, "O_TMPFILE"},
                      Fault{"fallocate", "ENOSPC", Outcome::kFails, Outcome::kEither},
                      // No room set aside: the writes go on without it.
                      Fault{"fallocate", "EOPNOTSUPP", Outcome::kSucceeds, Outcome::kEither},
                      Fault{"fallocate", "EINVAL", Outcome::kSucceeds, Outcome::kEither},
                      // --sync: the temporary file before its rename, the directory after it.
                      Fault{"fsync", "EIO", Outcome::kFails, Outcome::kEither, "", {"--sync"}}),
    [](const auto& fault) {
        return fault.param.syscall + "_" + fault.param.error + (fault.param.options.empty() ? "" : "_Sync");
    });

// The same faults on a run with threads. strace counts each thread's calls on its own, so
// "when=K" fails the K-th call of every thread at once, and which thread makes how many calls
// differs from run to run. For every K from 1 to 8 (but those where the main thread's K-th call
// loads a library, which a normal run shows), the run must fail as with one thread (status 1,
// OUTPUT as it was, no temporary file, one message naming the file, unless the failed write was
// that message's own; with --sync, the directory's sync fails after OUTPUT is the new file) or,
// when no failed call was on the run's files, succeed with the right bytes. Some K must fail.
struct ThreadedFault {
    std::string syscall;
    std::string error;
    std::vector<std::string> options = {};
};

std::ostream& operator<<(std::ostream& out, const ThreadedFault& fault) { return out << fault.syscall << "/" << fault.error; }

class ThreadedFaultTest : public ::testing::TestWithParam<ThreadedFault> {};

TEST_P(ThreadedFaultTest, FailsAsWithOneThread) {
    REQUIRE_STRACE();
    const ThreadedFault& fault = GetParam();
#ifdef HUFFCRYPT_SANITIZE
    // The sanitizer runtime's own threads write too, and a failed write of theirs ends the run
    // inside the runtime; the build without sanitizers runs these cases.
    if (fault.syscall == "write") GTEST_SKIP() << "the sanitizer runtime's threads write";
#endif
    const std::string input = randomInput(3 << 20, 12);  // 12 pieces for the threads to share
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    std::vector<std::string> arguments = fault.options;
    arguments.insert(arguments.end(), {"-T", "4", "in", "out"});
    sandbox.write("in", input, 0644);
    ToolOptions traced;
    traced.environment = tracedEnvironment();
    int mainThreadCalls = 0;
    std::vector<Call> calls = callsOnOurFiles(sandbox, arguments, fault.syscall, traced, true, &mainThreadCalls);
    auto mainThreadCallIsOurs = [&](int ordinal) {
        return std::any_of(calls.begin(), calls.end(), [&](const Call& call) { return call.ordinal == ordinal; });
    };
    bool someRunFailed = false;
    for (int when = 1; when <= 8; ++when) {
        // The main thread's K-th call loads a library or reads a file not the run's own.
        if (when <= mainThreadCalls && !mainThreadCallIsOurs(when)) continue;
        SCOPED_TRACE(fault.syscall + " number " + std::to_string(when) + " of every thread fails with " + fault.error);
        sandbox.write("in", input, 0644);
        sandbox.write("out", kPrecious, 0640);
        FileState outputBefore = stateOf(sandbox, "out");
        ToolOptions options =
            injecting(fault.syscall, {fault.syscall + ":error=" + fault.error + ":when=" + std::to_string(when)});
        ToolResult result = testing::runTool(sandbox, arguments, options);
        std::cout << "  " << fault << " at call " << when << " of every thread: status " << result.exitStatus
                  << (result.err.empty() ? "" : ", " + result.err.substr(0, result.err.size() - 1)) << "\n";
        EXPECT_EQ(result.signalNumber, 0);
        EXPECT_TRUE(sandbox.temporaryFiles().empty());
        if (result.exitStatus == 0) {
            EXPECT_EQ(result.out, "OK\n");
            expectEncodingOf(sandbox.read("out"), input);
            continue;
        }
        someRunFailed = true;
        ASSERT_EQ(result.exitStatus, 1) << result.err;
        std::string reason = std::strerror(errorNumber(fault.error));
        if (result.err == "huffcrypt: standard output: " + reason + "\n") {
            expectEncodingOf(sandbox.read("out"), input);  // only "OK" failed
            continue;
        }
        if (!result.err.empty() || fault.syscall != "write") {
            EXPECT_TRUE(result.err == "huffcrypt: in: " + reason + "\n" || result.err == "huffcrypt: out: " + reason + "\n")
                << result.err;
        }
        if (fault.syscall == "fsync" && !(stateOf(sandbox, "out") == outputBefore)) {
            expectEncodingOf(sandbox.read("out"), input);  // the directory's sync, after the rename
            continue;
        }
        EXPECT_EQ(stateOf(sandbox, "out"), outputBefore) << result.err;
    }
    EXPECT_TRUE(someRunFailed);
}

INSTANTIATE_TEST_SUITE_P(Syscalls, ThreadedFaultTest,
                         ::testing::Values(ThreadedFault{"pread64", "EIO"}, ThreadedFault{"write", "ENOSPC"},
                                           ThreadedFault{"write", "EIO"}, ThreadedFault{"fsync", "EIO", {"--sync"}}),
                         [](const auto& fault) {
                             return fault.param.syscall + "_" + fault.param.error +
                                    (fault.param.options.empty() ? "" : "_Sync");
                         });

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
        // The counts file is renamed into place first (an existing one keeps a second name until
        // OUTPUT is in place): OUTPUT's rename is the second renameat.
        ToolResult result = testing::runTool(sandbox, {"--counts", "counts", "in", "out"},
                                             injecting("renameat", {"renameat:error=EIO:when=2"}));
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

// INPUT that can be read only once, through a FIFO: a read error anywhere in it, or in the copy
// kept of it once it outgrows memory, fails the run with that error.
TEST(ReadOnceInputFaultTest, ReadErrorsFailTheRun) {
    REQUIRE_STRACE();
    const std::uint64_t kSize = 20 << 20;  // beyond what is kept in memory
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.makeDirectory("spill", 0700);
    auto run = [&](ToolOptions options) {
        options.environment["TMPDIR"] = sandbox.path("spill");
        unlink(sandbox.path("fifo").c_str());
        pid_t writer = testing::feedFifo(sandbox, "fifo", kSize);
        options.stdinPath = sandbox.path("fifo");
        ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "out"}, options);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        return result;
    };
    struct Case {
        std::string syscall;
        std::string error;
        std::string fileMark;  // in strace's line for a call on the file
        std::string message;
    };
    std::string spill = sandbox.path("spill");
    for (const Case& testCase : std::vector<Case>{
             {"read", "EIO", sandbox.path("fifo>"), "huffcrypt: /dev/stdin: Input/output error\n"},
             {"write", "ENOSPC", spill + "/#", "huffcrypt: TMPDIR " + spill + ": cannot keep a copy of /dev/stdin: No space left on device\n"},
             {"pread64", "EIO", spill + "/#", "huffcrypt: TMPDIR " + spill + ": cannot keep a copy of /dev/stdin: Input/output error\n"}}) {
        SCOPED_TRACE(testCase.syscall);
        ToolOptions traced;
        traced.environment = tracedEnvironment();
        traced.environment["TMPDIR"] = sandbox.path("spill");
        std::string log = sandbox.path(".strace");
        traced.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=" + testCase.syscall};
        ASSERT_EQ(run(traced).exitStatus, 0);
        std::vector<int> calls;
        {
            std::ifstream lines(log);
            int ordinal = 0;
            for (std::string line; std::getline(lines, line);) {
                if (line.find(testCase.syscall + "(") == std::string::npos) continue;
                ++ordinal;
                if (line.find(testCase.fileMark) != std::string::npos) calls.push_back(ordinal);
            }
        }
        unlink(log.c_str());
        ASSERT_GE(calls.size(), 3U);
        // The first, the ninth, one in the middle and the last.
        for (std::size_t index : {std::size_t{0}, std::min<std::size_t>(8, calls.size() - 1), calls.size() / 2, calls.size() - 1}) {
            SCOPED_TRACE("call " + std::to_string(calls[index]));
            sandbox.write("out", kPrecious, 0640);
            ToolResult result = run(injecting(testCase.syscall, {testCase.syscall + ":error=" + testCase.error + ":when=" +
                                                                 std::to_string(calls[index])}));
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err, testCase.message);
            EXPECT_EQ(sandbox.read("out"), kPrecious);
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
            EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("spill")));
        }
    }
}

// The number of the pread64 call that starts the second pass over `in` (the second read at
// offset 0).
int secondPassStart(const Sandbox& sandbox) {
    std::string log = sandbox.path(".strace");
    ToolOptions traced;
    traced.environment = tracedEnvironment();
    traced.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=pread64"};
    ToolResult result = testing::runTool(sandbox, {"in", "out"}, traced);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::ifstream lines(log);
    int ordinal = 0, starts = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("pread64(") == std::string::npos) continue;
        ++ordinal;
        if (line.find("/in>") != std::string::npos && line.find(", 0) = ") != std::string::npos && ++starts == 2) {
            unlink(log.c_str());
            return ordinal;
        }
    }
    unlink(log.c_str());
    return -1;
}

// INPUT changed exactly between the passes, the run held at the start of the second by strace,
// in ways that keep its size, its byte counts and its modification time; the last two keep every
// byte too, so that only the change time tells.
struct Change {
    std::string name;
    bool onTmpfs;  // where writes through a shared mapping keep even the change time
    std::function<void(const std::string& path)> apply;
};

std::ostream& operator<<(std::ostream& out, const Change& change) { return out << change.name; }

// Swaps bytes 7 and 8 (different values), through a shared mapping or with pwrite and the old
// times put back.
void swapThroughMapping(const std::string& path) {
    int descriptor = open(path.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<char*>(mapped);
    std::swap(bytes[7], bytes[8]);
    munmap(mapped, 4096);
    close(descriptor);
}

void swapKeepingTimes(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    int descriptor = open(path.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    char pair[2];
    ASSERT_EQ(pread(descriptor, pair, 2, 7), 2);
    std::swap(pair[0], pair[1]);
    ASSERT_EQ(pwrite(descriptor, pair, 2, 7), 2);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(descriptor, times), 0);  // as touch -r does
    close(descriptor);
}

// The same two bytes written again, and the old times put back.
void rewriteKeepingBytesAndTimes(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    int descriptor = open(path.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    char pair[2];
    ASSERT_EQ(pread(descriptor, pair, 2, 7), 2);
    ASSERT_EQ(pwrite(descriptor, pair, 2, 7), 2);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(descriptor, times), 0);
    close(descriptor);
}

// The mode it has, given again.
void chmodToItsOwnMode(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(chmod(path.c_str(), before.st_mode & 07777), 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

class InputChangedBetweenPassesTest : public ::testing::TestWithParam<Change> {};

TEST_P(InputChangedBetweenPassesTest, IsFound) {
    REQUIRE_STRACE();
    const Change& change = GetParam();
    std::unique_ptr<testing::TempDirectory> base;
    if (change.onTmpfs) {
        struct statfs filesystem {};
        if (statfs("/dev/shm", &filesystem) != 0 || filesystem.f_type != 0x01021994 /* TMPFS_MAGIC */) {
            HUFFCRYPT_SKIP_UNLESS_CI("/dev/shm is not a tmpfs");
        }
        base = std::make_unique<testing::TempDirectory>("/dev/shm");
    }
    Sandbox sandbox(base ? base->path() : "");
    sandbox.write("key", kKeyFile, 0600);
    std::string input = randomInput(700000, 13);
    input[7] = 'x';
    input[8] = 'y';
    sandbox.write("in", input);
    sandbox.write("out", kPrecious, 0640);
    int held = secondPassStart(sandbox);
    ASSERT_GT(held, 0);
    sandbox.write("out", kPrecious, 0640);

    ToolOptions options = injecting("pread64", {"pread64:delay_enter=2000000:when=" + std::to_string(held)});
    pid_t strace = testing::startTool(sandbox, {"in", "out"}, options);
    // The tool is strace's child; the first pass is over once it has read the whole input.
    pid_t tool = testing::toolUnder(strace);
    ASSERT_GT(tool, 0);
    bool between = testing::waitUntilRead(tool, input.size());
    if (between) change.apply(sandbox.path("in"));
    ToolResult result = testing::finishTool(sandbox, strace, options);
    ASSERT_TRUE(between) << "the run ended before its second pass: status " << result.exitStatus << ", " << result.err;

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: in: the file changed while it was being read\n");
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, InputChangedBetweenPassesTest,
                         ::testing::Values(Change{"RewrittenWithItsTimesPutBack", false, swapKeepingTimes},
                                           Change{"WrittenThroughAMappingOnTmpfs", true, swapThroughMapping},
                                           Change{"SameBytesRewrittenWithItsTimesPutBack", false, rewriteKeepingBytesAndTimes},
                                           Change{"ItsModeGivenAgain", false, chmodToItsOwnMode}),
                         [](const auto& change) { return change.param.name; });

// A file of size 0 that yields other bytes on every read (/proc/stat) is read once: the output is
// the encoding of the bytes that one read gave.
TEST(ReadOnceInputTest, ProcFileIsReadOnce) {
    REQUIRE_STRACE();
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    std::string log = sandbox.path(".strace");
    ToolOptions options;
    options.environment = tracedEnvironment();
    options.wrapper = {kStrace, "-qq", "-y", "-xx", "-s", "1000000", "-o", log, "-e", "trace=read,pread64"};
    ToolResult result = testing::runTool(sandbox, {"/proc/stat", "out"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    // What the tool read of /proc/stat, from strace's hex dump of every read (-xx writes the
    // descriptor's path in hex too).
    std::string file = "<";
    for (char c : std::string("/proc/stat")) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        file += hex;
    }
    file += ">";
    std::string bytesRead;
    int passes = 0;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(file) == std::string::npos) continue;
        ASSERT_EQ(line.rfind("read(", 0), 0U) << "read in place: " << line;
        std::size_t start = line.find('"'), end = line.find('"', start + 1);
        if (start + 1 == end) ++passes;
        for (std::size_t at = start + 1; at + 4 <= end; at += 4) {
            bytesRead += static_cast<char>(std::stoi(line.substr(at + 2, 2), nullptr, 16));
        }
    }
    EXPECT_EQ(passes, 1);
    ASSERT_FALSE(bytesRead.empty());
    expectEncodingOf(sandbox.read("out"), bytesRead);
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
}  // namespace huffcrypt
