// What keeps a run from leaking its secrets or confusing its user, beyond what a table of
// command lines can show: no core file, no progress line drawn into decoded text, a thread that
// cannot start for want of memory said so, and a key file that is whole or not there at all.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandLine.h"
#include "app/KeyFile.h"
#include "support/Strace.h"
#include "support/ToolRunner.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;
using testing::kStrace;

const char* const kKeyFile = "key = 1a2b 3c4d 5e6f 7a8b 9c0d 1e2f 3a4b 5c6d\niv = 01234567 89abcdef\n";


// The names of core files in a directory.
std::vector<std::string> coreFiles(const Sandbox& sandbox) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.dir())) {
        std::string name = entry.path().filename().string();
        if (name == "core" || name.rfind("core.", 0) == 0) names.push_back(name);
    }
    return names;
}

// Opens the FIFO for writing once a reader has it open, writes the bytes, and waits until the
// reader has taken them all. @return the descriptor, or -1.
int feedAndWait(const Sandbox& sandbox, const std::string& fifo, const std::string& bytes) {
    int descriptor = open(sandbox.path(fifo).c_str(), O_WRONLY);
    if (descriptor < 0 || write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int unread = 1; unread > 0 && std::chrono::steady_clock::now() < deadline;) {
        if (ioctl(descriptor, FIONREAD, &unread) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return descriptor;
}

// SIGQUIT in the middle of a run, with `ulimit -c unlimited`, leaves no core file (which would hold
// the key, the IV and the input), where the same signal to a process that may dump core leaves
// one; and no other process of the user may read the run's memory (/proc/PID belongs to root).
TEST(CoreDumpTest, NoCoreFileHoldsTheKeyOrTheInput) {
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
        HUFFCRYPT_SKIP_UNLESS_CI("core files do not go to the process's directory here (core_pattern " + pattern + ")");
    }
    Sandbox sandbox;
    chmod(sandbox.dir().c_str(), 0777);  // the unprivileged run may write its core file here
    sandbox.write("key", kKeyFile, 0600);
    sandbox.giveToUnprivileged("key");
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    options.coreFilesAllowed = true;
    options.unprivileged = true;

    // A process that may dump core does, here: the check below can see a core file.
    {
        pid_t control = fork();
        ASSERT_GE(control, 0);
        if (control == 0) {
            struct rlimit core {};
            getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = core.rlim_max;
            setrlimit(RLIMIT_CORE, &core);
            if (chdir(sandbox.dir().c_str()) != 0) _exit(126);
            raise(SIGQUIT);
            _exit(0);
        }
        int status = 0;
        waitpid(control, &status, 0);
        if (!WCOREDUMP(status) || coreFiles(sandbox).empty()) {
            HUFFCRYPT_SKIP_UNLESS_CI("a process here leaves no core file in its directory (RLIMIT_CORE hard limit 0?)");
        }
        for (const std::string& name : coreFiles(sandbox)) unlink(sandbox.path(name).c_str());
    }

    ASSERT_EQ(mkfifo(sandbox.path("fifo").c_str(), 0666), 0);
    pid_t tool = testing::startTool(sandbox, {"fifo", "out"}, options);
    int feeding = feedAndWait(sandbox, "fifo", std::string(100000, 's') + "ecret");
    ASSERT_GE(feeding, 0);
    struct stat process {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(tool) + "/io").c_str(), &process), 0);
    kill(tool, SIGQUIT);
    ToolResult result = testing::finishTool(sandbox, tool, options);
    close(feeding);
    EXPECT_EQ(result.signalNumber, SIGQUIT) << result.err;
    EXPECT_TRUE(coreFiles(sandbox).empty());
    EXPECT_EQ(process.st_uid, 0U) << "the run could be read by other processes of its user";
    EXPECT_NE(geteuid() == 0 ? testing::kUnprivilegedId : geteuid(), 0U);
}

// Decoded bytes that go to the terminal the progress line would be drawn on: no line is drawn
// into them, though the run lasts long enough for one (its reads held by strace); the same run
// into a file draws it.
TEST(TerminalTest, NoProgressLineIntoDecodedText) {
    REQUIRE_STRACE();
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    std::mt19937 random(3);
    std::string text;
    const char* words[] = {"lines ", "of ", "TEXT ", "here\n"};
    while (text.size() < 1200000) text += words[random() % 4];
    sandbox.write("in", text);
    ToolOptions plain;
    plain.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    ASSERT_EQ(testing::runTool(sandbox, {"-q", "--counts", "counts", "in", "out"}, plain).exitStatus, 0);

    int master = testing::openPseudoTerminal();
    ASSERT_GE(master, 0);
    std::string terminal = ptsname(master);
    struct winsize size = {24, 80, 0, 0};
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
    // Everything the terminal shows, read while the run goes on, without the carriage returns its
    // line discipline adds to newlines.
    auto runOnTerminal = [&](const std::vector<std::string>& arguments, bool stdoutOnTerminal) {
        ToolOptions options = plain;
        options.environment["TERM"] = "xterm";
        options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
        options.wrapper = {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=pread64",
                           "-e", "inject=pread64:delay_enter=150000"};
        options.stderrPath = terminal;
        if (stdoutOnTerminal) options.stdoutPath = terminal;
        pid_t tool = testing::startTool(sandbox, arguments, options);
        std::string shown;
        char buffer[65536];
        for (bool running = true; running;) {
            running = waitpid(tool, nullptr, WNOHANG) == 0;
            struct pollfd ready = {master, POLLIN, 0};
            while (poll(&ready, 1, running ? 50 : 200) > 0) {
                ssize_t got = read(master, buffer, sizeof buffer);
                if (got <= 0) break;
                shown.append(buffer, static_cast<std::size_t>(got));
            }
        }
        std::erase(shown, '\r');
        return shown;
    };
    // The decoded text, then OK on stderr, the same terminal.
    std::string decoded = runOnTerminal({"-d", "--counts", "counts", "out", "-"}, true);
    const std::string expected = text + "OK\n";
    EXPECT_EQ(decoded.size(), expected.size());
    if (decoded != expected) {
        auto differ = std::mismatch(decoded.begin(), decoded.end(), expected.begin(), expected.end());
        std::size_t at = static_cast<std::size_t>(differ.first - decoded.begin());
        ADD_FAILURE() << "the terminal shows more than the decoded text, at " << at << ": "
                      << printable(decoded.substr(at, 40));
    }

    std::string drawn = runOnTerminal({"-d", "--counts", "counts", "out", "back"}, false);
    EXPECT_NE(drawn.find("huffcrypt: "), std::string::npos) << "no progress line drawn at all: the run was too short to show one";
    EXPECT_EQ(sandbox.read("back"), text);
    close(master);
}

// A thread that cannot start for want of address space for its stack (ulimit -v) says so,
// instead of the EAGAIN that the C library gives for it.
TEST(ThreadStartTest, WantOfMemoryIsSaid) {
#ifdef HUFFCRYPT_SANITIZE
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    if (!testing::environmentWrapper().empty()) GTEST_SKIP() << "the tool runs under a wrapper that needs more address space";
    Sandbox sandbox;
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("in", std::string(64 << 18, 'a') + "b");  // 64 pieces: 64 threads
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    options.addressSpaceLimit = rlim_t{100} << 20;
    ToolResult result = testing::runTool(sandbox, {"-T", "64", "in", "out"}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: cannot start a thread: Cannot allocate memory\n");
    EXPECT_FALSE(sandbox.exists("out"));
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

// Waits until the process has stayed in a tracing stop (strace holding one of its calls) for
// every look over 300 ms: the calls strace merely passes on stop it for microseconds. @return
// false if that did not happen within a minute.
bool waitUntilHeld(pid_t process) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto heldSince = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(process) + "/stat"), stat);
        std::size_t end = stat.rfind(')');
        bool stopped = end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 't';
        auto now = std::chrono::steady_clock::now();
        if (!stopped) {
            heldSince = std::chrono::steady_clock::time_point::max();
        } else if (heldSince == std::chrono::steady_clock::time_point::max()) {
            heldSince = now;
        } else if (now - heldSince > std::chrono::milliseconds(300)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// --new-key killed while it writes, or failing to write or sync, leaves no key file (a partial
// one would block the next --new-key and fail every run), and the next --new-key makes one.
TEST(NewKeyFaultTest, LeavesAWholeKeyFileOrNone) {
    REQUIRE_STRACE();
    struct Fault {
        std::string name;
        std::string injection;  // for strace -e inject=
        bool kill;              // SIGKILL while the write is held
        std::string message;
    };
    const std::vector<Fault> faults = {
        {"killed while writing", "write:delay_enter=3000000:when=1", true, ""},
        {"the write fails", "write:error=EIO:when=1", false, "huffcrypt: key file new: Input/output error\n"},
        {"the disk is full", "write:error=ENOSPC:when=1", false, "huffcrypt: key file new: No space left on device\n"},
        {"the sync fails", "fsync:error=EIO:when=1", false, "huffcrypt: key file new: Input/output error\n"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        Sandbox sandbox;
        ToolOptions options;
        options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
        std::string syscall = fault.injection.substr(0, fault.injection.find(':'));
        options.wrapper = {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e", "inject=" + fault.injection};
        pid_t strace = testing::startTool(sandbox, {"--new-key", "new"}, options);
        if (fault.kill) {
            pid_t tool = testing::toolUnder(strace);
            ASSERT_GT(tool, 0);
            EXPECT_TRUE(waitUntilHeld(tool)) << "the write was never held";
            kill(tool, SIGKILL);
        }
        ToolResult result = testing::finishTool(sandbox, strace, options);
        if (!fault.kill) {
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err, fault.message);
        }
        EXPECT_FALSE(sandbox.exists("new"));
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.dir())) {
            std::string name = entry.path().filename().string();
            if (name != ".stdout" && name != ".stderr") left.push_back(name);
        }
        EXPECT_TRUE(left.empty()) << left.front();

        ToolResult again = testing::runTool(sandbox, {"--new-key", "new"}, ToolOptions{});
        EXPECT_EQ(again.exitStatus, 0) << again.err;
        EXPECT_NO_THROW(parseKeyFile(sandbox.read("new"), "new"));
    }
}

}  // namespace
}  // namespace huffcrypt
