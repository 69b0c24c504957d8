#include "encoder/OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace huffcrypt {

namespace {

// The temporary file being written, for the signal handler. Set and cleared with the
// terminating signals blocked, so a handler never sees half a path.
char activeTemporary[PATH_MAX + 1];
volatile sig_atomic_t hasActiveTemporary = 0;

class TerminatingSignalsBlocked {
public:
    TerminatingSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&blocked, signalNumber);
        sigprocmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~TerminatingSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool isUnder(const std::string& path, const char* prefix) { return path.rfind(prefix, 0) == 0; }

// Paths such as /dev/stdout and /proc/self/fd/1 name a file the process has open, not a place
// to put a new one: whatever they lead to is written in place.
bool namesOpenFile(const std::string& path) {
    return isUnder(path, "/proc/") || isUnder(path, "/dev/fd/") || isUnder(path, "/dev/std");
}

mode_t newFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), target_(path) {
    if (path.empty()) fail(ENOENT);

    // Follow symbolic links by hand, so that a link to a file that does not exist yet also leads
    // to the place where it will be made.
    bool direct = namesOpenFile(target_);
    struct stat status {};
    bool exists = false;
    for (int hops = 0; !direct; ++hops) {
        if (lstat(target_.c_str(), &status) != 0) {
            if (errno != ENOENT) fail(errno);
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            exists = true;
            break;
        }
        if (hops == 40) fail(ELOOP);
        char link[PATH_MAX];
        ssize_t length = readlink(target_.c_str(), link, sizeof link);
        if (length < 0) fail(errno);
        if (static_cast<std::size_t>(length) == sizeof link) fail(ENAMETOOLONG);
        std::string next(link, static_cast<std::size_t>(length));
        target_ = next.front() == '/' ? next : directoryOf(target_) + "/" + next;
        direct = namesOpenFile(target_);
    }
    if (exists && S_ISDIR(status.st_mode)) fail(EISDIR);
    if (exists && !S_ISREG(status.st_mode)) direct = true;

    if (direct) {
        descriptor_ = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (descriptor_ < 0) fail(errno);
        return;
    }

    if (exists) {
        // Refuse what opening the file for writing would refuse.
        if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
        mode_ = status.st_mode & 07777;
    } else {
        mode_ = newFileMode();
    }

    std::string pattern = directoryOf(target_) + "/.huffcrypt-XXXXXX";
    if (pattern.size() > PATH_MAX) fail(ENAMETOOLONG);
    TerminatingSignalsBlocked blocked;
    descriptor_ = mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (descriptor_ < 0) fail(errno);
    temporary_ = pattern;
    std::memcpy(activeTemporary, temporary_.c_str(), temporary_.size() + 1);
    hasActiveTemporary = 1;
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::fail(int error) const { throw std::system_error(error, std::generic_category(), path_); }

void OutputFile::reserve(std::uint64_t bytes) {
#ifdef FALLOC_FL_KEEP_SIZE
    // Devices and pipes have no room to set aside.
    if (temporary_.empty() || bytes == 0) return;
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
    while (fallocate(descriptor_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0) {
        if (errno == EINTR) continue;
        // No room, or the disk fails: the writes could not succeed either. Anything else (not
        // on this file system, for one) only means no room is set aside; the writes report
        // whatever is really wrong.
        if (errno == ENOSPC || errno == EDQUOT || errno == EIO) fail(errno);
        return;
    }
#else
    (void)bytes;
#endif
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void OutputFile::commit() {
    if (!temporary_.empty() && fchmod(descriptor_, mode_) != 0) fail(errno);
    int descriptor = descriptor_;
    descriptor_ = -1;
    // The descriptor is gone after close whatever it returns; a failure (a delayed write error)
    // still means the data may not be there.
    if (close(descriptor) != 0) fail(errno);
    if (!temporary_.empty()) {
        TerminatingSignalsBlocked blocked;
        if (rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
        hasActiveTemporary = 0;
        temporary_.clear();
    }
    committed_ = true;
}

void OutputFile::discard() noexcept {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
    if (!temporary_.empty()) {
        TerminatingSignalsBlocked blocked;
        unlink(temporary_.c_str());
        hasActiveTemporary = 0;
        temporary_.clear();
    }
}

void OutputFile::removeTemporaryFromSignalHandler() noexcept {
    if (hasActiveTemporary) unlink(activeTemporary);
}

}  // namespace huffcrypt
