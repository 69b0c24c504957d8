#include "io/OutputTarget.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "io/PathNames.h"

namespace huffcrypt {

namespace {

constexpr int kMaxResolveAttempts = 4;

}  // namespace

mode_t OutputTarget::currentUmask() {
    // umask(2) reads the umask only by setting it, and for that moment a file another thread
    // makes would take mode 0666: /proc/self/status tells it without a change.
    int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (status >= 0) {
        char text[512];
        ssize_t length = read(status, text, sizeof text - 1);
        close(status);
        if (length > 0) {
            text[length] = '\0';
            if (const char* line = std::strstr(text, "\nUmask:\t")) {
                char* end = nullptr;
                unsigned long mask = std::strtoul(line + 8, &end, 8);
                if (end != line + 8 && *end == '\n' && mask <= 0777) return static_cast<mode_t>(mask);
            }
        }
    }
    // A kernel before 4.7, or no /proc: set and set back, one thread of this process at a time.
    static std::mutex setting;
    std::lock_guard lock(setting);
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

namespace {

// At most the permission bits of a regular INPUT, as gzip, xz and zstd give their outputs: a
// private input does not become a readable output.
mode_t newFileMode(const struct stat* input, mode_t mask) {
    mode_t mode = 0666 & ~mask;
    if (input != nullptr && S_ISREG(input->st_mode)) mode &= input->st_mode & 0777;
    return mode;
}

}  // namespace

OutputTarget::OutputTarget(const std::string& path, const struct stat* input, Terminal terminal,
                           std::optional<mode_t> mask)
    : path_(path), terminal_(terminal), newMode_(newFileMode(input, mask ? *mask : currentUmask())) {
    if (path.empty()) fail(ENOENT);
    try {
        resolve(input);
    } catch (...) {
        discard();
        throw;
    }
}

OutputTarget::OutputTarget(StandardOutput, const struct stat* input, Terminal terminal)
    : path_("standard output"), terminal_(terminal) {
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) fail(errno);
    useStandardOutput(status, input);
}

int OutputTarget::takeInPlaceDescriptor() {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
}

int OutputTarget::releaseDirectory() {
    int directory = directory_;
    directory_ = -1;
    return directory;
}

void OutputTarget::fail(int error) const { throw std::system_error(error, std::generic_category(), path_); }

void OutputTarget::failSameAsInput() const { throw std::runtime_error(path_ + ": input file is output file"); }

void OutputTarget::failTerminal() const {
    throw std::runtime_error(path_ + ": is a terminal; the encoding is binary and is not written to one (name a file, or "
                                     "redirect to one)");
}

void OutputTarget::failInDirectory(int error) const {
    // The file itself may well be writable: say that it is the directory that is not.
    if (existed_ && (error == EACCES || error == EPERM)) {
        throw std::runtime_error(path_ + ": cannot create its replacement in the directory that holds it: " +
                                 std::strerror(error));
    }
    fail(error);
}

void OutputTarget::resolve(const struct stat* input) {
    for (int attempt = 1;; ++attempt) {
        // O_PATH follows links as any open does, under the kernel's rules for links in sticky
        // directories, and opens nothing for reading or writing (a FIFO does not block).
        int target = open(path_.c_str(), O_PATH | O_CLOEXEC);
        if (target < 0) {
            if (errno != ENOENT || attempt == kMaxResolveAttempts) fail(errno);
            if (resolveMissing()) return;
            continue;  // a dangling link's target was made, or the name appeared: look again
        }
        struct stat status {};
        if (fstat(target, &status) != 0) {
            int error = errno;
            close(target);
            fail(error);
        }
        if (S_ISDIR(status.st_mode)) {
            close(target);
            fail(EISDIR);
        }
        struct stat standardOutput {};
        if (fstat(STDOUT_FILENO, &standardOutput) == 0 && sameFile(status, standardOutput)) {
            close(target);
            useStandardOutput(status, input);
            return;
        }
        if (!S_ISREG(status.st_mode)) {
            close(target);
            openInPlace(status, input);
            return;
        }
        bool found = findDirectory(target, status);
        close(target);
        if (!found) {
            // Another file was renamed over it since it was opened (another run's commit): look
            // again.
            if (attempt < kMaxResolveAttempts) continue;
            throw std::runtime_error(path_ + ": cannot find the directory of the file it leads to");
        }
        replacing_ = true;
        if (madePlaceholder_ && sameFile(status, placeholder_)) {
            mode_ = newMode_;
        } else {
            existed_ = true;
            replaced_ = status;
            mode_ = status.st_mode & 07777;
            // Refuse what opening the file for writing would refuse.
            if (faccessat(directory_, name_.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
        }
        return;
    }
}

// @return true when the path names a new file in an existing directory (now set up), false
// after creating a dangling link's target.
bool OutputTarget::resolveMissing() {
    if (path_.back() == '/') fail(ENOENT);
    std::string name = lastNameOf(path_);
    int directory = open(directoryOf(path_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) fail(errno);
    struct stat entry {};
    if (fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        int error = errno;
        if (error != ENOENT) {
            close(directory);
            fail(error);
        }
        directory_ = directory;
        name_ = name;
        replacing_ = true;
        mode_ = newMode_;
        return true;
    }
    close(directory);
    if (S_ISLNK(entry.st_mode) && !madePlaceholder_) {
        // A dangling link: its target is created the way open(2) creates it, where the kernel
        // allows that, and is then replaced like any existing file (or removed on failure).
        int made = open(path_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
        if (made < 0) fail(errno);
        int error = fstat(made, &placeholder_) == 0 ? 0 : errno;
        close(made);
        if (error != 0) fail(error);
        madePlaceholder_ = S_ISREG(placeholder_.st_mode) && placeholder_.st_size == 0;
    }
    return false;
}

// A character device read and written (/dev/null as both) is two streams, not one file: only
// another file written in place as it is read would lose the bytes not read yet.
bool OutputTarget::isInput(const struct stat& target, const struct stat* input) {
    return input != nullptr && sameFile(*input, target) && !S_ISCHR(target.st_mode);
}

void OutputTarget::openInPlace(const struct stat& target, const struct stat* input) {
    if (isInput(target, input)) failSameAsInput();
    descriptor_ = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor_ < 0) fail(errno);
    struct stat opened {};
    if (fstat(descriptor_, &opened) != 0) fail(errno);
    if (!sameFile(opened, target)) throw std::runtime_error(path_ + ": changed while it was being opened");
    terminalOutput_ = isatty(descriptor_) == 1;
    if (terminal_ == Terminal::kRefused && terminalOutput_) failTerminal();
    inPlace_ = opened;
}

void OutputTarget::useStandardOutput(const struct stat& status, const struct stat* input) {
    if (isInput(status, input)) failSameAsInput();
    terminalOutput_ = isatty(STDOUT_FILENO) == 1;
    if (terminal_ == Terminal::kRefused && terminalOutput_) failTerminal();
    descriptor_ = STDOUT_FILENO;
    standardOutput_ = true;
    inPlace_ = status;
}

// Finds the directory that holds the regular file `target` and its name there: from the path as
// given when its last name is the file itself, else from where the kernel says the descriptor
// leads (a link's target, /dev/stdin, /proc/self/cwd/...). Either is checked against the file.
bool OutputTarget::findDirectory(int target, const struct stat& status) {
    if (tryDirectory(path_, status)) return true;
    char link[PATH_MAX];
    ssize_t length = readlink(descriptorPath(target).c_str(), link, sizeof link);
    return length > 0 && static_cast<std::size_t>(length) < sizeof link && link[0] == '/' &&
           tryDirectory(std::string(link, static_cast<std::size_t>(length)), status);
}

bool OutputTarget::tryDirectory(const std::string& path, const struct stat& status) {
    std::string name = lastNameOf(path);
    if (name.empty() || name == "." || name == "..") return false;
    int directory = open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    struct stat entry {};
    if (fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(entry, status)) {
        close(directory);
        return false;
    }
    directory_ = directory;
    name_ = name;
    return true;
}

bool OutputTarget::sameTarget(const OutputTarget& other) const {
    if (standardOutput_ || other.standardOutput_) return standardOutput_ && other.standardOutput_;
    if (existed_ && other.existed_ && sameFile(replaced_, other.replaced_)) return true;
    struct stat mine {}, theirs {};
    if (replacing_ && other.replacing_) {
        return name_ == other.name_ && fstat(directory_, &mine) == 0 && fstat(other.directory_, &theirs) == 0 &&
               sameFile(mine, theirs);
    }
    return !replacing_ && !other.replacing_ && sameFile(inPlace_, other.inPlace_);
}

bool OutputTarget::leadsTo(const struct stat& file) const {
    if (replacing_) return existed_ && sameFile(replaced_, file);
    return sameFile(inPlace_, file);
}

void OutputTarget::discard() noexcept {
    if (descriptor_ >= 0 && !standardOutput_) close(descriptor_);
    descriptor_ = -1;
    if (madePlaceholder_ && directory_ >= 0) {
        struct stat entry {};
        if (fstatat(directory_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(entry, placeholder_) &&
            entry.st_size == 0) {
            unlinkat(directory_, name_.c_str(), 0);
        }
    }
    if (directory_ >= 0) close(directory_);
    directory_ = -1;
}

}  // namespace huffcrypt
