#include "io/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "io/CommitLock.h"
#include "io/TerminatingSignals.h"
#include "io/WriteAll.h"

namespace huffcrypt {

namespace {

constexpr int kMaxNameAttempts = 100;
constexpr std::uint64_t kSmallestReserve = 64 * 1024;
constexpr decltype(statfs::f_type) kTmpfsMagic = 0x01021994;

// For a file on a tmpfs, whether it has room for `bytes` (always, on one without a size limit);
// nullopt on any other file system. A tmpfs gets no room set aside: that would allocate and zero
// every page on the calling thread before the first byte is written (722 MB: 260-310 ms, while
// every other thread waited), where the writes allocate them as they go, beside the other
// threads' work (doc/performance.md, "Against the keystream's limit").
std::optional<bool> tmpfsHasRoom(int descriptor, std::uint64_t bytes) {
    struct statfs filesystem {};
    if (fstatfs(descriptor, &filesystem) != 0 || filesystem.f_type != kTmpfsMagic) return std::nullopt;
    if (filesystem.f_blocks == 0 || filesystem.f_bsize <= 0) return true;  // no limit
    const auto blockBytes = static_cast<std::uint64_t>(filesystem.f_bsize);
    return static_cast<std::uint64_t>(filesystem.f_bavail) >= bytes / blockBytes + (bytes % blockBytes != 0 ? 1 : 0);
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

// The lock over the directories of the files of a pair that are replaced (CommitLock.h).
CommitLock lockPair(const OutputTarget& first, const OutputTarget& second) {
    std::vector<CommitLock::Place> places;
    for (const OutputTarget* target : {&first, &second}) {
        if (target->replacesAFile()) places.push_back({target->directory(), &target->name(), &target->path()});
    }
    return CommitLock(places);
}

// Whether an unnamed file can be linked in through /proc/self/fd (a link from the descriptor
// itself needs a privilege): /proc is there. Asked once a process, of the first such file.
bool procLinksWork(int descriptor) {
    static const bool work = access(OutputTarget::descriptorPath(descriptor).c_str(), F_OK) == 0;
    return work;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, const struct stat* input, Terminal terminal, std::optional<mode_t> umask)
    : target_(path, input, terminal, umask), descriptor_(target_.takeInPlaceDescriptor()) {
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
        // It is given a name at commit() by a link through /proc/self/fd; without /proc, a
        // named file is used instead.
        if (procLinksWork(descriptor_)) {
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
    // A few pages cost more to set aside than to write (and a full disk fails their writes
    // before anything is replaced all the same).
    if (!target_.replacesAFile() || bytes < kSmallestReserve) return;
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
    // A tmpfs that plainly lacks the room still fails at once; one that runs out later fails
    // the write that meets it, before anything is replaced all the same.
    if (std::optional<bool> room = tmpfsHasRoom(descriptor_, bytes)) {
        if (!*room) fail(ENOSPC);
        return;
    }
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

void OutputFile::prepare(bool durable, bool linkWhenNew) {
    // A pipe or a terminal has nothing to put on a disk.
    if (durable && fsync(descriptor_) != 0 && (target_.replacesAFile() || (errno != EINVAL && errno != EROFS))) {
        fail(errno);
    }
    if (target_.replacesAFile()) {
        mode_t mode = target_.mode();
        if (target_.existed()) keepOwner(mode);
        if (fchmod(descriptor_, mode) != 0) fail(errno);
        const int directory = target_.directory();
        if (unnamed_ && linkWhenNew && !target_.existed()) {
            // Linked in under its own name at the rename, which a link never replaces: kept open
            // for that on a second descriptor, so that the close below still reports a delayed
            // write error first.
            linkBy_ = fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
            if (linkBy_ < 0) fail(errno);
        } else if (unnamed_) {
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
        if (linkBy_ < 0 || !linkIntoPlace()) {
            if (renameat(directory, temporary_.name().c_str(), directory, target_.name().c_str()) != 0) fail(errno);
            temporary_.forget();
        }
    }
    committed_ = true;
}

bool OutputFile::linkIntoPlace() {
    const std::string self = OutputTarget::descriptorPath(linkBy_);
    const int directory = target_.directory();
    bool linked = linkat(AT_FDCWD, self.c_str(), directory, target_.name().c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked) {
        // Another file took the name since the path was resolved: this one replaces it as any
        // file is replaced, by a rename from a name of its own.
        if (errno != EEXIST) fail(errno);
        nameTemporary("new", [&](const char* name) {
            return linkat(AT_FDCWD, self.c_str(), directory, name, AT_SYMLINK_FOLLOW);
        });
    }
    close(linkBy_);
    linkBy_ = -1;
    return linked;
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
    prepare(durable, true);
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

void OutputFile::commitTogether(OutputFile& first, OutputFile& second, bool durable, NewPair newPair) {
    // Unless the pair can be made again, the second file has a name of its own before the first
    // is in place, so that a crash between the two leaves it (the new pair) beside the first.
    first.prepare(durable, true);
    second.prepare(durable, newPair == NewPair::kRemadeByRerun);
    CommitLock locks = lockPair(first.target_, second.target_);

    TerminatingSignalsBlocked blocked;
    KeptOld kept = first.renameIntoPlaceKeepingOld();
    try {
        second.renameIntoPlace();
    } catch (const std::exception& failure) {
        // The first file counts as committed, so nothing else lets its directory go.
        auto releaseDirectory = [&] {
            if (int directory = first.target_.releaseDirectory(); directory >= 0) close(directory);
        };
        try {
            first.undoRename(kept, failure, second);
        } catch (...) {
            releaseDirectory();
            throw;
        }
        releaseDirectory();
        throw;
    }
    if (!kept.name.empty()) unlinkat(first.target_.directory(), kept.name.c_str(), 0);
    locks.release();
    // Both directories let go, whichever sync fails.
    std::exception_ptr failed;
    for (OutputFile* file : {&first, &second}) {
        try {
            file->syncDirectory(durable);
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

OutputFile::KeptOld OutputFile::renameIntoPlaceKeepingOld() {
    if (!target_.replacesAFile()) {
        renameIntoPlace();
        return {};
    }
    if (linkBy_ >= 0) {
        TerminatingSignalsBlocked blocked;
        if (linkIntoPlace()) {
            committed_ = true;
            return {};
        }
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
            std::string failed = std::string(failure.what()) + "; putting the old " + path + " back failed too (" +
                                 std::strerror(error) + "): ";
            // A second file that was to be linked in directly has no name: there was no old one.
            if (secondNew.empty()) throw std::runtime_error(failed + "the old " + path + " is " + kept.name);
            throw std::runtime_error(failed + "the new pair is " + path + " with " + secondNew + ", the old pair " +
                                     kept.name + " with " + second.target_.path());
        }
    } else if (target_.replacesAFile()) {
        unlinkat(directory, target_.name().c_str(), 0);
    }
}

void OutputFile::discard() noexcept {
    if (descriptor_ >= 0 && !target_.isStandardOutput()) close(descriptor_);
    descriptor_ = -1;
    if (linkBy_ >= 0) close(linkBy_);
    linkBy_ = -1;
    if (!temporary_.empty()) {
        TerminatingSignalsBlocked blocked;
        unlinkat(target_.directory(), temporary_.name().c_str(), 0);
        temporary_.forget();
    }
    target_.discard();
}

}  // namespace huffcrypt
