#pragma once

#include <sys/types.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace huffcrypt {

// What a commit holds while it renames a pair of files into place, so that two commits of one
// pair never interleave their renames: the pair in place is always one commit's.
//
// Between processes: an exclusive flock on each directory, taken in the order of their device
// and inode numbers, and waited for kWait at most (a lock held longer is no commit's, since any
// user who may read a directory can take one: the commit then fails, having changed nothing). A
// directory that cannot be opened for reading, or whose file system has no locks, is not locked.
//
// Within this process: the flock of a directory is held while any of its threads commits there,
// and threads wait for each other only where they commit the same name, so that the runs of one
// process (--out-dir, threads of a program) commit into one directory side by side.
class CommitLock {
public:
    static constexpr int kWaitSeconds = 10;

    // A file about to be renamed: the O_PATH descriptor of its directory, its name there, and
    // the path as given, for messages.
    struct Place {
        int directory;
        const std::string* name;
        const std::string* path;
    };

    // @throws std::system_error naming the path when a directory cannot be looked at, and
    // std::runtime_error "PATH: its directory stays locked by another process (flock), so the
    // pair cannot be put in place; nothing was changed".
    explicit CommitLock(const std::vector<Place>& places);
    ~CommitLock() { release(); }

    CommitLock(const CommitLock&) = delete;
    CommitLock& operator=(const CommitLock&) = delete;

    // Lets everything go; the destructor does it too.
    void release() noexcept;

    using DirectoryKey = std::pair<dev_t, ino_t>;
    using NameKey = std::tuple<dev_t, ino_t, std::string>;

private:
    std::vector<NameKey> names_;
    std::vector<DirectoryKey> directories_;
};

}  // namespace huffcrypt
