#pragma once

// Runs the built huffcrypt binary in a sandbox directory and captures what it did.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDirectory.h"

// Skips a test that cannot run here for lack of a tool or a right. Under CI (CI=true), which
// installs the tools and runs as root, that is a failure instead.
#define HUFFCRYPT_SKIP_UNLESS_CI(reason)                                                  \
    do {                                                                                  \
        const char* ci = std::getenv("CI");                                               \
        if (ci != nullptr && std::string(ci) == "true") FAIL() << (reason) << " (CI=true)"; \
        GTEST_SKIP() << (reason);                                                         \
    } while (false)

namespace huffcrypt::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

inline bool runningAsRoot() { return geteuid() == 0; }

struct ToolResult {
    int exitStatus = -1;  // -1 when ended by a signal
    int signalNumber = 0;
    std::string out;
    std::string err;
    long peakRssKiB = 0;  // of the tool, or of the wrapper and the tool
};

struct ToolOptions {
    std::map<std::string, std::optional<std::string>> environment;  // nullopt: unset
    std::string stdinPath = "/dev/null";
    std::string stdoutPath;  // empty: captured
    bool unprivileged = false;  // as root, run as uid/gid 65534
    mode_t umask = 022;
    rlim_t addressSpaceLimit = RLIM_INFINITY;
    rlim_t fileSizeLimit = RLIM_INFINITY;
    std::string stderrPath;  // empty: captured (a terminal's name, for instance)
    std::vector<std::string> wrapper;  // a program the tool runs under, with its arguments (strace)
    // Runs in the child after the redirections above, just before the tool starts: to set up
    // descriptors as a shell would (1>>file, 1<>file, >&-). Only async-signal-safe calls.
    std::function<void()> inChild;
    unsigned timeoutSeconds = 600;  // then the run is ended by SIGALRM, so a hang fails the test
    bool coreFilesAllowed = false;  // RLIMIT_CORE unlimited, as `ulimit -c unlimited`; else 0
    // The test looks into the running tool: its reads in /proc/PID/io (waitUntilRead), or, as a
    // wrapper (strace) does, its memory and descriptors. When the tests do not run as root the
    // tool is then kept dumpable, since a non-dumpable process is open to root alone that way.
    // Always so for a run under a wrapper of the test's own.
    bool watched = false;
};

// The built tool, or, for runs as the unprivileged user, a copy of it in a directory that user
// can enter, wherever the build tree lies (a checkout in a directory only its owner can enter).
inline std::string toolPath(bool unprivileged) {
    if (!unprivileged || !runningAsRoot()) return HUFFCRYPT_BINARY;
    static const TempDirectory copies;
    static const std::string copy = [] {
        chmod(copies.path().c_str(), 0755);
        std::string path = copies.path() + "/huffcrypt";
        std::filesystem::copy_file(HUFFCRYPT_BINARY, path, std::filesystem::copy_options::overwrite_existing);
        chmod(path.c_str(), 0755);
        return path;
    }();
    return copy;
}

class Sandbox {
public:
    explicit Sandbox(const std::string& base = "") : directory_(base) { chmod(directory_.path().c_str(), 0755); }
    ~Sandbox() { chmod(directory_.path().c_str(), 0755); }  // so that it can be removed

    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Makes the sandbox a directory the tool cannot create files in. As root the unprivileged
    // runs already cannot (root owns it); otherwise it loses its write bits, once the files that
    // take the tool's stdout and stderr exist.
    void denyTheToolWrites() const {
        if (runningAsRoot()) return;
        for (const char* name : {".stdout", ".stderr"}) write(name, "");
        chmod(dir().c_str(), 0555);
    }

    const std::string& dir() const { return directory_.path(); }
    std::string path(const std::string& name) const { return name.empty() ? dir() : dir() + "/" + name; }

    void write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        std::string file = path(name);
        unlink(file.c_str());
        std::ofstream(file, std::ios::binary) << content;
        chmod(file.c_str(), mode);
    }
    std::string read(const std::string& name) const {
        std::ifstream file(path(name), std::ios::binary);
        if (!file) throw std::runtime_error("cannot read " + path(name));
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    bool exists(const std::string& name) const {
        struct stat status {};
        return lstat(path(name).c_str(), &status) == 0;
    }
    struct stat statusOf(const std::string& name) const {
        struct stat status {};
        if (lstat(path(name).c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path(name));
        return status;
    }
    void makeDirectory(const std::string& name, mode_t mode = 0755) const {
        mkdir(path(name).c_str(), mode);
        chmod(path(name).c_str(), mode);
    }
    void link(const std::string& target, const std::string& name) const { symlink(target.c_str(), path(name).c_str()); }

    // Makes a file or directory the unprivileged user's, when the tests run as root.
    void giveToUnprivileged(const std::string& name) const {
        if (runningAsRoot() && chown(path(name).c_str(), kUnprivilegedId, kUnprivilegedId) != 0) {
            throw std::runtime_error("chown failed");
        }
    }

    // Names in the directory that the tool may have left behind.
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            std::string name = entry.path().filename().string();
            if (name.rfind(".huffcrypt-", 0) == 0) names.push_back(name);
        }
        return names;
    }

private:
    TempDirectory directory_;
};

// HUFFCRYPT_TEST_WRAPPER, split at spaces: a program every run of the tool goes through, such
// as "valgrind --error-exitcode=99 -q" (its path, or a name under /usr/bin).
inline std::vector<std::string> environmentWrapper() {
    std::vector<std::string> words;
    const char* text = std::getenv("HUFFCRYPT_TEST_WRAPPER");
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;) words.push_back(word);
    if (!words.empty() && words[0].find('/') == std::string::npos) words[0] = "/usr/bin/" + words[0];
    return words;
}

// Starts the tool; the caller waits for it and collects the result with finishTool.
inline pid_t startTool(const Sandbox& sandbox, const std::vector<std::string>& arguments, const ToolOptions& options) {
    std::string outPath = sandbox.dir() + "/.stdout", errPath = sandbox.dir() + "/.stderr";
    std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    // A coverage build's tool run as another user cannot write its counts into the build: they
    // go to a throwaway tree instead of an error on stderr.
    if (options.unprivileged && runningAsRoot()) environment["GCOV_PREFIX"] = "/tmp/huffcrypt-unprivileged-counts";
    for (const auto& [name, value] : options.environment) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
#ifdef HUFFCRYPT_KEEP_DUMPABLE
    if ((options.watched || !options.wrapper.empty()) && !runningAsRoot()) {
        environment["LD_PRELOAD"] = HUFFCRYPT_KEEP_DUMPABLE;
        environment["ASAN_OPTIONS"] += (environment["ASAN_OPTIONS"].empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    }
#endif
    std::vector<std::string> environmentText;
    for (const auto& [name, value] : environment) environmentText.push_back(name + "=" + value);
    std::string tool = toolPath(options.unprivileged);

    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        auto redirect = [](const std::string& file, int flags, int target) {
            int descriptor = open(file.c_str(), flags, 0644);
            if (descriptor < 0 || dup2(descriptor, target) < 0) _exit(126);
            close(descriptor);
        };
        redirect(options.stdinPath, O_RDONLY, 0);
        redirect(options.stdoutPath.empty() ? outPath : options.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 1);
        redirect(options.stderrPath.empty() ? errPath : options.stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 2);
        if (chdir(sandbox.dir().c_str()) != 0) _exit(126);
        umask(options.umask);
        // Signals that dump core (SIGQUIT, SIGXCPU) leave no core file in the sandbox.
        struct rlimit core = {0, 0};
        if (options.coreFilesAllowed && getrlimit(RLIMIT_CORE, &core) == 0) core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
        if (options.addressSpaceLimit != RLIM_INFINITY) {
            struct rlimit limit = {options.addressSpaceLimit, options.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        if (options.fileSizeLimit != RLIM_INFINITY) {
            struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        if (options.unprivileged && runningAsRoot()) {
            if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0) _exit(126);
        }
        if (options.inChild) options.inChild();
        alarm(options.timeoutSeconds);
        std::vector<std::string> wrapper = options.wrapper.empty() ? environmentWrapper() : options.wrapper;
        std::vector<char*> argv;
        for (const auto& word : wrapper) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(tool.data());
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environmentText) envp.push_back(entry.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return child;
}

inline ToolResult finishTool(const Sandbox& sandbox, pid_t child, const ToolOptions& options) {
    std::string outPath = sandbox.dir() + "/.stdout", errPath = sandbox.dir() + "/.stderr";
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    ToolResult result;
    result.peakRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signalNumber = WTERMSIG(status);
    result.out = options.stdoutPath.empty() && sandbox.exists(".stdout") ? sandbox.read(".stdout") : "";
    result.err = options.stderrPath.empty() && sandbox.exists(".stderr") ? sandbox.read(".stderr") : "";
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

// Waits until the tool has read more than `bytes` from its files (rchar in /proc/PID/io), that
// is, until its second pass over an input of that size has begun. The run must be started with
// ToolOptions::watched. `tool` may be a child of this
// process or of a wrapper. @return false if it ended first or five minutes went by (a slow
// sanitizer build on a busy machine).
inline bool waitUntilRead(pid_t tool, std::uint64_t bytes) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            return false;
        }
        std::ifstream io("/proc/" + std::to_string(tool) + "/io");
        std::string field;
        std::uint64_t value = 0;
        bool found = false;
        while (io >> field >> value) {
            if (field != "rchar:") continue;
            if (value > bytes) return true;
            found = true;
        }
        // The file can be out of reach for a moment (while the tool starts under a wrapper).
        if (!found && kill(tool, 0) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The tool that a wrapper (strace) started: the wrapper's child that runs the tool's program, not
// one of the short-lived children a wrapper may start first. @return 0 if none appeared within a
// minute.
inline pid_t toolUnder(pid_t wrapper) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string children = "/proc/" + std::to_string(wrapper) + "/task/" + std::to_string(wrapper) + "/children";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream list(children);
        for (pid_t child = 0; list >> child;) {
            std::string name;
            std::ifstream("/proc/" + std::to_string(child) + "/comm") >> name;
            if (name == "huffcrypt") return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// A new pseudo-terminal, ready for a process to open its other end (ptsname). @return the
// controlling side's descriptor, or -1.
inline int openPseudoTerminal() {
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal >= 0 && (grantpt(terminal) != 0 || unlockpt(terminal) != 0)) {
        close(terminal);
        return -1;
    }
    return terminal;
}

// Writes `size` bytes, `block` over and over, into a new FIFO `name` in the sandbox from a child
// process. @return the writer, to wait for (waitpid), or -1.
inline pid_t feedFifoRepeating(const Sandbox& sandbox, const std::string& name, const std::string& block,
                               std::uint64_t size) {
    if (mkfifo(sandbox.path(name).c_str(), 0600) != 0) return -1;
    pid_t writer = fork();
    if (writer != 0) return writer;
    signal(SIGPIPE, SIG_IGN);
    int descriptor = open(sandbox.path(name).c_str(), O_WRONLY);
    for (std::uint64_t done = 0; descriptor >= 0 && done < size;) {
        std::size_t at = static_cast<std::size_t>(done % block.size());
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size() - at));
        ssize_t written = write(descriptor, block.data() + at, length);
        if (written <= 0) break;
        done += static_cast<std::uint64_t>(written);
    }
    _exit(0);
}

// Writes `size` bytes into a new FIFO `name` in the sandbox from a child process: mostly 'a',
// every 64th byte one of 16 others, so that the output stays small. @return as
// feedFifoRepeating.
inline pid_t feedFifo(const Sandbox& sandbox, const std::string& name, std::uint64_t size) {
    std::string block(1 << 20, 'a');
    for (std::size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>('b' + i / 64 % 16);
    return feedFifoRepeating(sandbox, name, block, size);
}

// Writes `bytes` into a new FIFO `name` in the sandbox from a child process: INPUT read once, as
// from a pipe. @return as feedFifoRepeating.
inline pid_t feedFifo(const Sandbox& sandbox, const std::string& name, const std::string& bytes) {
    return bytes.empty() ? feedFifoRepeating(sandbox, name, " ", 0) : feedFifoRepeating(sandbox, name, bytes, bytes.size());
}

// The bytes feedFifo writes.
inline std::string fifoBytes(std::uint64_t size) {
    std::string bytes(static_cast<std::size_t>(size), 'a');
    for (std::size_t i = 0; i < bytes.size(); i += 64) bytes[i] = static_cast<char>('b' + i / 64 % 16);
    return bytes;
}

inline ToolResult runTool(const Sandbox& sandbox, const std::vector<std::string>& arguments, const ToolOptions& options) {
    return finishTool(sandbox, startTool(sandbox, arguments, options), options);
}

}  // namespace huffcrypt::testing
