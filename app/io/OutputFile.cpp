#include "io/OutputFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "io/TerminatingSignals.h"
#include "io/WriteAll.h"

namespace huffcrypt {

namespace {

constexpr int kMaxNameAttempts = 100;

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

// Locks the directories of the files of a pair that are replaced, in the order of their device
// and inode numbers, so that the pair one run commits is never half replaced by another's.
std::vector<std::unique_ptr<DirectoryLock>> lockDirectories(const OutputTarget& first, const OutputTarget& second) {
    std::vector<const OutputTarget*> replacing;
    for (const OutputTarget* target : {&first, &second}) {
        if (target->replacesAFile()) replacing.push_back(target);
    }
    std::vector<struct stat> directories;
    for (const OutputTarget* target : replacing) {
        struct stat status {};
        if (fstat(target->directory(), &status) != 0) target->fail(errno);
        directories.push_back(status);
    }
    if (directories.size() == 2 && std::pair(directories[1].st_dev, directories[1].st_ino) <
                                       std::pair(directories[0].st_dev, directories[0].st_ino)) {
        std::swap(replacing[0], replacing[1]);
    }
    std::vector<std::unique_ptr<DirectoryLock>> locks;
    for (std::size_t i = 0; i < replacing.size(); ++i) {
        if (i == 1 && OutputTarget::sameFile(directories[0], directories[1])) break;
        locks.push_back(std::make_unique<DirectoryLock>(replacing[i]->directory(), replacing[i]->path()));
    }
    return locks;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, const struct stat* input, Terminal terminal)
    : target_(path, input, terminal), descriptor_(target_.takeInPlaceDescriptor()) {
    if (!target_.replacesAFile()) return;
    try {
        openTemporary();
    } catch (...) {
        discard();
        throw;
    }
}

OutputFile::OutputFile(StandardOutput, const struct stat* input, Terminal terminal)
    : target_(StandardOutput{}, input, terminal), descriptor_(target_.takeInPlaceDescriptor()) {}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

void OutputFile::openTemporary() {
    descriptor_ = openat(target_.directory(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor_ >= 0) {
        // It is given a name at commit() by a link through /proc/self/fd (a link from the
        // descriptor itself needs a privilege); without /proc, a named file is used instead.
        if (access(OutputTarget::descriptorPath(descriptor_).c_str(), F_OK) == 0) {
            unnamed_ = true;
            return;
        }
        close(descriptor_);
        descriptor_ = -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR) {
        // EISDIR: a kernel without O_TMPFILE takes it for O_DIRECTORY.
        target_.failInDirectory(errno);
    }
    descriptor_ = nameTemporary("part", [this](const char* name) {
        return openat(target_.directory(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
}

int OutputFile::nameTemporary(const char* kind, const std::function<int(const char*)>& create) {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = temporaryName(kind, target_.name());
        TerminatingSignalsBlocked blocked;
        int result = create(name.c_str());
        if (result >= 0) {
            temporary_.remember(target_.directory(), name);
            return result;
        }
        if (errno != EEXIST) target_.failInDirectory(errno);
    }
    fail(EEXIST);
}

// The replaced file's owner and group, where this process may give them; a set-user-ID or
// set-group-ID bit is dropped with the owner or group it was for.
void OutputFile::keepOwner(mode_t& mode) {
    const struct stat& replaced = target_.replacedStatus();
    struct stat now {};
    if (fstat(descriptor_, &now) != 0) fail(errno);
    if (now.st_uid != replaced.st_uid || now.st_gid != replaced.st_gid) {
        if (fchown(descriptor_, replaced.st_uid, replaced.st_gid) != 0) {
            if (errno != EPERM && errno != EINVAL) fail(errno);
            // Not allowed to give the file away: the group alone, where this user is in it.
            if (fchown(descriptor_, static_cast<uid_t>(-1), replaced.st_gid) != 0 && errno != EPERM && errno != EINVAL) {
                fail(errno);
            }
        }
        if (fstat(descriptor_, &now) != 0) fail(errno);
    }
    if (now.st_uid != replaced.st_uid) mode &= static_cast<mode_t>(~S_ISUID);
    if (now.st_gid != replaced.st_gid) mode &= static_cast<mode_t>(~S_ISGID);
}

void OutputFile::reserve(std::uint64_t bytes) {
#ifdef FALLOC_FL_KEEP_SIZE
    // Devices and pipes have no room to set aside, and standard output is not ours to change.
    if (!target_.replacesAFile() || bytes == 0) return;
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
    if (durable && fsync(descriptor_) != 0 && (target_.replacesAFile() || (errno != EINVAL && errno != EROFS))) {
        fail(errno);
    }
    if (target_.replacesAFile()) {
        mode_t mode = target_.mode();
        if (target_.existed()) keepOwner(mode);
        if (fchmod(descriptor_, mode) != 0) fail(errno);
        const int directory = target_.directory();
        if (unnamed_) {
            std::string self = OutputTarget::descriptorPath(descriptor_);
            nameTemporary("new", [&](const char* name) {
                return linkat(AT_FDCWD, self.c_str(), directory, name, AT_SYMLINK_FOLLOW);
            });
        } else {
            // Complete now: its name says so.
            std::string part = temporary_.name();
            nameTemporary("new", [&](const char* name) { return renameUnlessTaken(directory, part.c_str(), name); });
        }
    }
    if (!target_.isStandardOutput()) {
        int descriptor = descriptor_;
        descriptor_ = -1;
        // The descriptor is gone after close whatever it returns; a failure (a delayed write
        // error) still means the data may not be there.
        if (close(descriptor) != 0) fail(errno);
    }
}

void OutputFile::renameIntoPlace() {
    if (target_.replacesAFile()) {
        TerminatingSignalsBlocked blocked;
        const int directory = target_.directory();
        if (renameat(directory, temporary_.name().c_str(), directory, target_.name().c_str()) != 0) fail(errno);
        temporary_.forget();
    }
    committed_ = true;
}

void OutputFile::syncDirectory(bool durable) {
    int directory = target_.releaseDirectory();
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

void OutputFile::commit(bool durable) {
    prepare(durable);
    renameIntoPlace();
    syncDirectory(durable);
}

OutputFile::KeptOld OutputFile::keepOld() {
    const int directory = target_.directory();
    const std::string& name = target_.name();
    struct stat entry {};
    if (fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        fail(errno);
    }
    // A second name for the old file, so that its name never stands empty.
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string old = temporaryName("old", name);
        if (linkat(directory, name.c_str(), directory, old.c_str(), 0) == 0) return {old, true};
        if (errno == EEXIST) continue;
        // Where the file system (or fs.protected_hardlinks) refuses one, the old file itself
        // moves aside.
        if (errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) fail(errno);
        break;
    }
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string old = temporaryName("old", name);
        if (renameUnlessTaken(directory, name.c_str(), old.c_str()) == 0) return {old, false};
        if (errno != EEXIST) fail(errno);
    }
    fail(EEXIST);
}

void OutputFile::commitTogether(OutputFile& first, OutputFile& second, bool durable) {
    first.prepare(durable);
    second.prepare(durable);
    std::vector<std::unique_ptr<DirectoryLock>> locks = lockDirectories(first.target_, second.target_);

    TerminatingSignalsBlocked blocked;
    KeptOld kept = first.renameIntoPlaceKeepingOld();
    try {
        second.renameIntoPlace();
    } catch (const std::exception& failure) {
        first.undoRename(kept, failure, second);
        throw;
    }
    if (!kept.name.empty()) unlinkat(first.target_.directory(), kept.name.c_str(), 0);
    locks.clear();
    first.syncDirectory(durable);
    second.syncDirectory(durable);
}

OutputFile::KeptOld OutputFile::renameIntoPlaceKeepingOld() {
    if (!target_.replacesAFile()) {
        renameIntoPlace();
        return {};
    }
    KeptOld kept = keepOld();
    try {
        renameIntoPlace();
    } catch (const std::exception& failure) {
        if (!kept.name.empty()) {
            const int directory = target_.directory();
            if (kept.linked) {
                unlinkat(directory, kept.name.c_str(), 0);
            } else if (renameat(directory, kept.name.c_str(), directory, target_.name().c_str()) != 0) {
                throw std::runtime_error(std::string(failure.what()) + "; putting the old file back failed too (" +
                                         std::strerror(errno) + "): it is " + kept.name);
            }
        }
        throw;
    }
    return kept;
}

void OutputFile::undoRename(const KeptOld& kept, const std::exception& failure, OutputFile& second) {
    const int directory = target_.directory();
    if (!kept.name.empty()) {
        if (renameat(directory, kept.name.c_str(), directory, target_.name().c_str()) != 0) {
            // Neither pair is in place: both stay whole under the names a crash would leave, and
            // the message says which is which.
            int error = errno;
            std::string secondNew = second.temporary_.name();
            second.temporary_.forget();
            const std::string& path = target_.path();
            throw std::runtime_error(std::string(failure.what()) + "; putting the old " + path + " back failed too (" +
                                     std::strerror(error) + "): the new pair is " + path + " with " + secondNew +
                                     ", the old pair " + kept.name + " with " + second.target_.path());
        }
    } else if (target_.replacesAFile()) {
        unlinkat(directory, target_.name().c_str(), 0);
    }
}

void OutputFile::discard() noexcept {
    if (descriptor_ >= 0 && !target_.isStandardOutput()) close(descriptor_);
    descriptor_ = -1;
    if (!temporary_.empty()) {
        TerminatingSignalsBlocked blocked;
        unlinkat(target_.directory(), temporary_.name().c_str(), 0);
        temporary_.forget();
    }
    target_.discard();
}

}  // namespace huffcrypt
