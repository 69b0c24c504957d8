// Failures injected into real runs with strace: every call of a kind that touches the run's own
// files fails in turn, and each run must end cleanly: "OK" with the right output, or status 1
// with the message that names the file and the error, the old OUTPUT as it was (content, inode,
// mode), no temporary file, and INPUT unharmed. A failure of the run's own output (its temporary
// file, the link and rename that make it OUTPUT) must fail the run. The same faults on a run
// with threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "FaultInjectionFixture.h"

namespace huffcrypt::faultTests {
namespace {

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
        if (fault.syscall == "fallocate" && testing::onTmpfs(sandbox.dir())) {
            // A tmpfs gets no room set aside (the writes allocate its pages): no call to fail.
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_FALSE(calls.empty()) << "no " << fault.syscall << " on the run's files";

        for (const Call& call : calls) {
            SCOPED_TRACE(fault.syscall + " number " + std::to_string(call.ordinal) + " fails with " + fault.error + ": " +
                         call.line);
            sandbox.write("in", input, 0644);
            if (!sameFile) sandbox.write("out", kPrecious, 0640);
            FileState inputBefore = stateOf(sandbox, "in");
            FileState outputBefore = stateOf(sandbox, outputName);

            const std::string log = sandbox.path(".strace");
            ToolOptions options = injecting(fault.syscall, {fault.syscall + ":error=" + fault.error +
                                                            ":when=" + std::to_string(call.ordinal)}, log);
            ToolResult result = testing::runTool(sandbox, arguments, options);
            // The sanitizers' runtime makes calls of its own (it reads /proc/self/maps), in some
            // runs one more than in others: the call judged is the one strace failed.
            Call failed = call;
            if (std::string line = injectedCall(log, fault.syscall); !line.empty()) failed.line = line;
            SCOPED_TRACE("the call failed: " + failed.line);
            std::cout << "  " << fault << " at call " << call.ordinal << (sameFile ? " (same file)" : "") << ": status "
                      << result.exitStatus << (result.err.empty() ? "" : ", " + result.err.substr(0, result.err.size() - 1))
                      << "\n";

            CallTarget target = targetOf(failed, fault.syscall, outputName);
            Outcome required = target.output ? fault.onOutput : fault.onOthers;
            // The fault went to a call on none of the run's files in place of the one planned (the
            // runtime's read of its maps, once more this time): whether the run fails is then not
            // the case's to say, only that it ends cleanly either way.
            auto onTheRunsFiles = [](const CallTarget& on) { return on.output || !on.name.empty(); };
            if (!onTheRunsFiles(target) && onTheRunsFiles(targetOf(call, fault.syscall, outputName))) {
                required = Outcome::kEither;
            }
            if (!fault.succeedsOn.empty() && failed.line.find(fault.succeedsOn) != std::string::npos) {
                required = Outcome::kSucceeds;
            }
            // No call failed at all: the runtime made fewer calls of its own this time, and the
            // run ended before the planned number. A run without a fault must succeed.
            if (!anyCallInjected(log)) required = Outcome::kSucceeds;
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
                bool inDirectory = failed.line.find("O_TMPFILE") != std::string::npos &&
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

}  // namespace
}  // namespace huffcrypt::faultTests
