#pragma once

// What the tests that fail real runs with strace share: the key they run under, seeded inputs,
// the calls of a normal run that touch its own files, and a run under strace with failures
// injected. The tests are skipped when strace is not installed (a failure under CI).

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "huffcrypt/types.hpp"
#include "support/TestKeys.h"
#include "support/EncodingCheck.h"
#include "support/FileState.h"
#include "support/Strace.h"
#include "support/ToolRunner.h"

namespace huffcrypt::faultTests {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;
using testing::FileState;
using testing::kStrace;
using testing::readAll;
using testing::stateOf;

using testing::kKeyFile;
using testing::kPrecious;
using testing::kSettings;

// The environment of a traced run. LeakSanitizer cannot work in a process that strace traces, so
// in sanitizer builds the leak check is left to the other tests.
inline std::map<std::string, std::optional<std::string>> tracedEnvironment() {
    return {{"HUFFCRYPT_KEY_FILE", "key"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

inline std::string randomInput(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(random() % 3 == 0 ? random() : 'a' + random() % 8);
    return input;
}

inline void expectEncodingOf(const std::string& output, const std::string& input) {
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
inline std::vector<Call> callsOnOurFiles(const Sandbox& sandbox, const std::vector<std::string>& arguments,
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
inline ToolOptions injecting(const std::string& syscalls, const std::vector<std::string>& injections,
                      const std::string& log = "/dev/null") {
    ToolOptions options;
    options.environment = tracedEnvironment();
    options.wrapper = {kStrace, "-f", "-qq", "-y", "-o", log, "-e", "trace=" + syscalls};
    for (const std::string& injection : injections) {
        options.wrapper.push_back("-e");
        options.wrapper.push_back("inject=" + injection);
    }
    return options;
}

// Whether strace failed any call of the run at all.
inline bool anyCallInjected(const std::string& log) {
    std::ifstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("(INJECTED)") != std::string::npos) return true;
    }
    return false;
}

// The line of the call of syscall that strace failed in a run logged with injecting(..., log),
// its arguments with it; "" if none was, or its line is the end of one cut by another thread's.
inline std::string injectedCall(const std::string& log, const std::string& syscall) {
    std::ifstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("(INJECTED)") != std::string::npos) {
            return line.find(syscall + "(") != std::string::npos ? line : "";
        }
    }
    return "";
}

}  // namespace huffcrypt::faultTests
