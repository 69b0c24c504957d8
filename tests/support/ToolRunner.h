#pragma once

// Runs the built huffcrypt binary in a sandbox directory and captures what it did.

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempDirectory.h"

namespace huffcrypt::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

inline bool runningAsRoot() { return geteuid() == 0; }

struct ToolResult {
    int exitStatus = -1;  // -1 when ended by a signal
    int signalNumber = 0;
    std::string out;
    std::string err;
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
};

class Sandbox {
public:
    Sandbox() { chmod(directory_.path().c_str(), 0755); }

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
    for (const auto& [name, value] : options.environment) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    std::vector<std::string> environmentText;
    for (const auto& [name, value] : environment) environmentText.push_back(name + "=" + value);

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
        std::vector<std::string> wrapper = options.wrapper.empty() ? environmentWrapper() : options.wrapper;
        std::vector<char*> argv;
        for (const auto& word : wrapper) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(const_cast<char*>(HUFFCRYPT_BINARY));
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
    waitpid(child, &status, 0);
    ToolResult result;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signalNumber = WTERMSIG(status);
    result.out = options.stdoutPath.empty() ? sandbox.read(".stdout") : "";
    result.err = options.stderrPath.empty() ? sandbox.read(".stderr") : "";
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

inline ToolResult runTool(const Sandbox& sandbox, const std::vector<std::string>& arguments, const ToolOptions& options) {
    return finishTool(sandbox, startTool(sandbox, arguments, options), options);
}

}  // namespace huffcrypt::testing
