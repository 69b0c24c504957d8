#include "io/CommitLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace huffcrypt {

namespace {

// A directory whose flock this process holds, or is taking.
struct HeldDirectory {
    bool ready = false;   // taken (or found not lockable); else a thread is taking it
    int descriptor = -1;  // what holds the flock; -1: nothing could be locked
    int users = 0;        // the commits of this process in it now
};

// What this process's commits hold: every change made under the mutex, and told to the waiting.
struct Holdings {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<CommitLock::DirectoryKey, HeldDirectory> directories;
    std::set<CommitLock::NameKey> names;
};

Holdings& holdings() {
    static Holdings all;
    return all;
}

// The flock of a directory, waited for by polling, as other processes hold it for their renames
// alone. @return the descriptor that holds it, or -1 where nothing can be locked.
int lockDirectory(int directory, const std::string& path) {
    int descriptor = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CommitLock::kWaitSeconds);
    auto pause = std::chrono::microseconds(100);
    while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if ((error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            close(descriptor);
            // A file system without locks: nothing to serialize with.
            if (error != EWOULDBLOCK && error != EINTR) return -1;
            throw std::runtime_error(path + ": its directory stays locked by another process (flock), so the pair "
                                            "cannot be put in place; nothing was changed");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(20));
    }
    return descriptor;
}

}  // namespace

CommitLock::CommitLock(const std::vector<Place>& places) {
    std::vector<std::pair<DirectoryKey, const Place*>> directories;
    for (const Place& place : places) {
        struct stat status {};
        if (fstat(place.directory, &status) != 0) throw std::system_error(errno, std::generic_category(), *place.path);
        DirectoryKey key{status.st_dev, status.st_ino};
        names_.emplace_back(key.first, key.second, *place.name);
        directories.emplace_back(key, &place);
    }
    std::sort(directories.begin(), directories.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    directories.erase(std::unique(directories.begin(), directories.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      directories.end());

    Holdings& held = holdings();
    std::unique_lock lock(held.mutex);
    // The names first, all at once, so that two commits never each hold one the other waits for.
    held.changed.wait(lock, [&] {
        return std::none_of(names_.begin(), names_.end(), [&](const NameKey& name) { return held.names.contains(name); });
    });
    held.names.insert(names_.begin(), names_.end());
    try {
        // Then the directories in their order, which other processes take them in too.
        for (const auto& [key, place] : directories) {
            for (;;) {
                auto [at, fresh] = held.directories.try_emplace(key);
                if (!fresh && !at->second.ready) {
                    held.changed.wait(lock);  // another thread is taking it
                    continue;
                }
                ++at->second.users;
                directories_.push_back(key);
                if (!fresh) break;
                lock.unlock();
                int descriptor = -1;
                try {
                    descriptor = lockDirectory(place->directory, *place->path);
                } catch (...) {
                    lock.lock();
                    throw;
                }
                lock.lock();
                at->second.descriptor = descriptor;
                at->second.ready = true;
                held.changed.notify_all();
                break;
            }
        }
    } catch (...) {
        lock.unlock();
        release();
        throw;
    }
}

void CommitLock::release() noexcept {
    if (names_.empty() && directories_.empty()) return;
    Holdings& held = holdings();
    std::lock_guard lock(held.mutex);
    for (const NameKey& name : names_) held.names.erase(name);
    for (const DirectoryKey& key : directories_) {
        auto at = held.directories.find(key);
        if (at == held.directories.end() || --at->second.users > 0) continue;
        // The last of this process's commits there; or one whose taking failed, whose waiters
        // then try for themselves.
        if (at->second.descriptor >= 0) close(at->second.descriptor);
        held.directories.erase(at);
    }
    names_.clear();
    directories_.clear();
    held.changed.notify_all();
}

}  // namespace huffcrypt
