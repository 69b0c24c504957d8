#include "io/OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "io/TerminatingSignals.h"
#include "io/PathNames.h"
#include "io/WriteAll.h"

namespace huffcrypt {

namespace {

// The temporary files' names while they have one (a run writes at most two files), for the
// signal handler. Set and cleared with the terminating signals blocked, so a handler never sees
// half a name.
struct ActiveName {
    int directory = -1;
    char name[NAME_MAX + 1];
    volatile sig_atomic_t set = 0;
};
constexpr int kActiveNames = 2;
ActiveName activeNames[kActiveNames];

constexpr int kMaxResolveAttempts = 4;
constexpr int kMaxNameAttempts = 100;

std::string descriptorPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ".huffcrypt-KIND-" and six random letters or digits, then "-" and the name of the file it is
// for, as far as it fits: KIND says what it holds ("part": a file being written; "new": the
// complete new version of that file; "old": the version it replaces, kept until the pair is in
// place), so that what a crash leaves can be told apart.
std::string temporaryName(const char* kind, const std::string& forName) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // Names only need to differ; a taken one is tried again.
        bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL ^
               static_cast<std::uint64_t>(getpid());
    }
    std::string name = std::string(".huffcrypt-") + kind + "-";
    for (int i = 0; i < 6; ++i, bits /= 62) name += kLetters[bits % 62];
    name += '-';
    name += forName.substr(0, NAME_MAX - name.size());
    return name;
}

// Renames `from` to `to` in the directory unless `to` is taken (then -1 with EEXIST). Not
// renameat2(RENAME_NOREPLACE): the file systems that need this (no O_TMPFILE, no hard links) may
// lack it too; the names are random, so no other process takes one in between.
int renameUnlessTaken(int directory, const char* from, const char* to) {
    if (faccessat(directory, to, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(directory, from, directory, to);
}

// At most the permission bits of a regular INPUT, as gzip, xz and zstd give their outputs: a
// private input does not become a readable output.
mode_t newFileMode(const struct stat* input) {
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0666 & ~mask;
    if (input != nullptr && S_ISREG(input->st_mode)) mode &= input->st_mode & 0777;
    return mode;
}

// An exclusive lock on a directory, held while a pair of files is renamed into place there, so
// that two runs committing the same pair do not interleave their renames. A run holds it for the
// renames alone, so a lock held for long is not another run's: after kLockWait the commit fails
// rather than wait for ever on whoever holds it (any user who may read the directory can). Without
// read access to the directory (it cannot be opened for a lock), nothing is locked.
class DirectoryLock {
public:
    static constexpr auto kLockWait = std::chrono::seconds(10);

    DirectoryLock(int directory, const std::string& path) {
        descriptor_ = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor_ < 0) return;
        auto deadline = std::chrono::steady_clock::now() + kLockWait;
        auto pause = std::chrono::microseconds(100);
        while (flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            if (error != EWOULDBLOCK && error != EINTR) {
                // A file system without locks: nothing to serialize with.
                close(descriptor_);
                descriptor_ = -1;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                close(descriptor_);
                descriptor_ = -1;
                throw std::runtime_error(path + ": its directory stays locked by another process (flock), so the pair "
                                                "cannot be put in place; nothing was changed");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(20));
        }
    }
    ~DirectoryLock() {
        if (descriptor_ >= 0) close(descriptor_);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int descriptor_ = -1;
};

}  // namespace

OutputFile::OutputFile(const std::string& path, const struct stat* input, Terminal terminal)
    : path_(path), terminal_(terminal), newMode_(newFileMode(input)) {
    if (path.empty()) fail(ENOENT);
    try {
        resolve(input);
    } catch (...) {
        discard();
        throw;
    }
}

OutputFile::OutputFile(StandardOutput, const struct stat* input, Terminal terminal)
    : path_("standard output"), terminal_(terminal) {
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) != 0) fail(errno);
    useStandardOutput(status, input);
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::fail(int error) const { throw std::system_error(error, std::generic_category(), path_); }

void OutputFile::failSameAsInput() const { throw std::runtime_error(path_ + ": input file is output file"); }

void OutputFile::failTerminal() const {
    throw std::runtime_error(path_ + ": is a terminal; the encoding is binary and is not written to one (name a file, or "
                                     "redirect to one)");
}

void OutputFile::resolve(const struct stat* input) {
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
        try {
            findDirectory(target, status);
        } catch (...) {
            close(target);
            throw;
        }
        close(target);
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
        openTemporary();
        return;
    }
}

// @return true when the path names a new file in an existing directory (now set up), false
// after creating a dangling link's target.
bool OutputFile::resolveMissing() {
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
        openTemporary();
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
bool OutputFile::isInput(const struct stat& target, const struct stat* input) {
    return input != nullptr && sameFile(*input, target) && !S_ISCHR(target.st_mode);
}

void OutputFile::openInPlace(const struct stat& target, const struct stat* input) {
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

void OutputFile::useStandardOutput(const struct stat& status, const struct stat* input) {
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
void OutputFile::findDirectory(int target, const struct stat& status) {
    if (tryDirectory(path_, status)) return;
    char link[PATH_MAX];
    ssize_t length = readlink(descriptorPath(target).c_str(), link, sizeof link);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof link && link[0] == '/' &&
        tryDirectory(std::string(link, static_cast<std::size_t>(length)), status)) {
        return;
    }
    throw std::runtime_error(path_ + ": cannot find the directory of the file it leads to");
}

bool OutputFile::tryDirectory(const std::string& path, const struct stat& status) {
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

void OutputFile::failInDirectory(int error) const {
    // The file itself may well be writable: say that it is the directory that is not.
    if (existed_ && (error == EACCES || error == EPERM)) {
        throw std::runtime_error(path_ + ": cannot create its replacement in the directory that holds it: " +
                                 std::strerror(error));
    }
    fail(error);
}

void OutputFile::openTemporary() {
    descriptor_ = openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor_ >= 0) {
        // It is given a name at commit() by a link through /proc/self/fd (a link from the
        // descriptor itself needs a privilege); without /proc, a named file is used instead.
        if (access(descriptorPath(descriptor_).c_str(), F_OK) == 0) {
            unnamed_ = true;
            return;
        }
        close(descriptor_);
        descriptor_ = -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR) {
        // EISDIR: a kernel without O_TMPFILE takes it for O_DIRECTORY.
        failInDirectory(errno);
    }
    descriptor_ = nameTemporary("part", [this](const char* name) {
        return openat(directory_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
}

int OutputFile::nameTemporary(const char* kind, const std::function<int(const char*)>& create) {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = temporaryName(kind, name_);
        TerminatingSignalsBlocked blocked;
        int result = create(name.c_str());
        if (result >= 0) {
            rememberName(name);
            return result;
        }
        if (errno != EEXIST) failInDirectory(errno);
    }
    fail(EEXIST);
}

void OutputFile::rememberName(const std::string& name) {
    temporaryName_ = name;
    if (activeSlot_ < 0) {
        for (int slot = 0; slot < kActiveNames; ++slot) {
            if (!activeNames[slot].set) {
                activeSlot_ = slot;
                break;
            }
        }
        if (activeSlot_ < 0) return;
    }
    ActiveName& active = activeNames[activeSlot_];
    active.set = 0;
    active.directory = directory_;
    std::memcpy(active.name, name.c_str(), name.size() + 1);
    active.set = 1;
}

void OutputFile::forgetTemporaryName() noexcept {
    TerminatingSignalsBlocked blocked;
    if (activeSlot_ >= 0) activeNames[activeSlot_].set = 0;
    activeSlot_ = -1;
    temporaryName_.clear();
}

// The replaced file's owner and group, where this process may give them; a set-user-ID or
// set-group-ID bit is dropped with the owner or group it was for.
void OutputFile::keepOwner() {
    struct stat now {};
    if (fstat(descriptor_, &now) != 0) fail(errno);
    if (now.st_uid != replaced_.st_uid || now.st_gid != replaced_.st_gid) {
        if (fchown(descriptor_, replaced_.st_uid, replaced_.st_gid) != 0) {
            if (errno != EPERM && errno != EINVAL) fail(errno);
            // Not allowed to give the file away: the group alone, where this user is in it.
            if (fchown(descriptor_, static_cast<uid_t>(-1), replaced_.st_gid) != 0 && errno != EPERM && errno != EINVAL) {
                fail(errno);
            }
        }
        if (fstat(descriptor_, &now) != 0) fail(errno);
    }
    if (now.st_uid != replaced_.st_uid) mode_ &= static_cast<mode_t>(~S_ISUID);
    if (now.st_gid != replaced_.st_gid) mode_ &= static_cast<mode_t>(~S_ISGID);
}

void OutputFile::reserve(std::uint64_t bytes) {
#ifdef FALLOC_FL_KEEP_SIZE
    // Devices and pipes have no room to set aside, and standard output is not ours to change.
    if (!replacing_ || bytes == 0) return;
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
    if (int error = writeAll(descriptor_, bytes.data(), bytes.size()); error != 0) fail(error);
}

void OutputFile::prepare(bool durable) {
    // A pipe or a terminal has nothing to put on a disk.
    if (durable && fsync(descriptor_) != 0 && (replacing_ || (errno != EINVAL && errno != EROFS))) fail(errno);
    if (replacing_) {
        if (existed_) keepOwner();
        if (fchmod(descriptor_, mode_) != 0) fail(errno);
        if (unnamed_) {
            std::string self = descriptorPath(descriptor_);
            nameTemporary("new", [&](const char* name) {
                return linkat(AT_FDCWD, self.c_str(), directory_, name, AT_SYMLINK_FOLLOW);
            });
        } else {
            // Complete now: its name says so.
            std::string part = temporaryName_;
            nameTemporary("new", [&](const char* name) { return renameUnlessTaken(directory_, part.c_str(), name); });
        }
    }
    if (!standardOutput_) {
        int descriptor = descriptor_;
        descriptor_ = -1;
        // The descriptor is gone after close whatever it returns; a failure (a delayed write
        // error) still means the data may not be there.
        if (close(descriptor) != 0) fail(errno);
    }
}

void OutputFile::renameIntoPlace() {
    if (replacing_) {
        TerminatingSignalsBlocked blocked;
        if (renameat(directory_, temporaryName_.c_str(), directory_, name_.c_str()) != 0) fail(errno);
        forgetTemporaryName();
    }
    committed_ = true;
}

void OutputFile::syncDirectory(bool durable) {
    int directory = directory_;
    directory_ = -1;
    if (directory < 0) return;
    // The rename is on the disk once the directory is; its O_PATH descriptor cannot be synced.
    int error = 0;
    if (durable) {
        int synced = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (synced < 0 || fsync(synced) != 0) error = errno;
        if (synced >= 0) close(synced);
    }
    close(directory);
    if (error != 0) fail(error);
}

bool OutputFile::sameTarget(const OutputFile& other) const {
    if (standardOutput_ || other.standardOutput_) return standardOutput_ && other.standardOutput_;
    if (existed_ && other.existed_ && sameFile(replaced_, other.replaced_)) return true;
    struct stat mine {}, theirs {};
    if (replacing_ && other.replacing_) {
        return name_ == other.name_ && fstat(directory_, &mine) == 0 && fstat(other.directory_, &theirs) == 0 &&
               sameFile(mine, theirs);
    }
    return !replacing_ && !other.replacing_ && sameFile(inPlace_, other.inPlace_);
}

bool OutputFile::leadsTo(const struct stat& file) const {
    if (replacing_) return existed_ && sameFile(replaced_, file);
    return sameFile(inPlace_, file);
}

void OutputFile::commit(bool durable) {
    prepare(durable);
    renameIntoPlace();
    syncDirectory(durable);
}

OutputFile::KeptOld OutputFile::keepOld() {
    struct stat entry {};
    if (fstatat(directory_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        fail(errno);
    }
    // A second name for the old file, so that its name never stands empty.
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = temporaryName("old", name_);
        if (linkat(directory_, name_.c_str(), directory_, name.c_str(), 0) == 0) return {name, true};
        if (errno == EEXIST) continue;
        // Where the file system (or fs.protected_hardlinks) refuses one, the old file itself
        // moves aside.
        if (errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) fail(errno);
        break;
    }
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = temporaryName("old", name_);
        if (renameUnlessTaken(directory_, name_.c_str(), name.c_str()) == 0) return {name, false};
        if (errno != EEXIST) fail(errno);
    }
    fail(EEXIST);
}

void OutputFile::commitTogether(OutputFile& first, OutputFile& second, bool durable) {
    first.prepare(durable);
    second.prepare(durable);
    // Runs that commit into the same directories take their locks in one order, so that the
    // pair one run commits is never half replaced by another's.
    std::vector<const OutputFile*> replacing;
    for (const OutputFile* file : {&first, &second}) {
        if (file->replacing_) replacing.push_back(file);
    }
    std::vector<struct stat> directories;
    for (const OutputFile* file : replacing) {
        struct stat status {};
        if (fstat(file->directory_, &status) != 0) file->fail(errno);
        directories.push_back(status);
    }
    if (directories.size() == 2 && std::pair(directories[1].st_dev, directories[1].st_ino) <
                                       std::pair(directories[0].st_dev, directories[0].st_ino)) {
        std::swap(replacing[0], replacing[1]);
    }
    std::vector<std::unique_ptr<DirectoryLock>> locks;
    for (std::size_t i = 0; i < replacing.size(); ++i) {
        if (i == 1 && sameFile(directories[0], directories[1])) break;
        locks.push_back(std::make_unique<DirectoryLock>(replacing[i]->directory_, replacing[i]->path_));
    }

    TerminatingSignalsBlocked blocked;
    KeptOld kept;
    if (first.replacing_) {
        kept = first.keepOld();
        try {
            first.renameIntoPlace();
        } catch (const std::exception& failure) {
            if (!kept.name.empty()) {
                if (kept.linked) {
                    unlinkat(first.directory_, kept.name.c_str(), 0);
                } else if (renameat(first.directory_, kept.name.c_str(), first.directory_, first.name_.c_str()) != 0) {
                    throw std::runtime_error(std::string(failure.what()) + "; putting the old file back failed too (" +
                                             std::strerror(errno) + "): it is " + kept.name);
                }
            }
            throw;
        }
    } else {
        first.renameIntoPlace();
    }
    try {
        second.renameIntoPlace();
    } catch (const std::exception& failure) {
        // The first file as it was: its old version back, or a new one removed.
        if (!kept.name.empty()) {
            if (renameat(first.directory_, kept.name.c_str(), first.directory_, first.name_.c_str()) != 0) {
                // Neither pair is in place: both stay whole under the names a crash would leave,
                // and the message says which is which.
                int error = errno;
                std::string secondNew = second.temporaryName_;
                second.forgetTemporaryName();
                throw std::runtime_error(std::string(failure.what()) + "; putting the old " + first.path_ +
                                         " back failed too (" + std::strerror(error) + "): the new pair is " + first.path_ +
                                         " with " + secondNew + ", the old pair " + kept.name + " with " + second.path_);
            }
        } else if (first.replacing_) {
            unlinkat(first.directory_, first.name_.c_str(), 0);
        }
        throw;
    }
    if (!kept.name.empty()) unlinkat(first.directory_, kept.name.c_str(), 0);
    locks.clear();
    first.syncDirectory(durable);
    second.syncDirectory(durable);
}

void OutputFile::discard() noexcept {
    if (descriptor_ >= 0 && !standardOutput_) close(descriptor_);
    descriptor_ = -1;
    if (!temporaryName_.empty()) {
        TerminatingSignalsBlocked blocked;
        unlinkat(directory_, temporaryName_.c_str(), 0);
        forgetTemporaryName();
    }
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

void OutputFile::removeTemporaryFromSignalHandler() noexcept {
    for (const ActiveName& active : activeNames) {
        if (active.set) unlinkat(active.directory, active.name, 0);
    }
}

}  // namespace huffcrypt
