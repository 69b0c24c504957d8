/*
 * Turns a list of operands into a flat list of regular files, each with the path to open, the
 * relative name its output gets and the stat result seen at that moment. An operand is classified
 * by lstat, then reported, recorded directly, or handed to a recursive directory walk that
 * classifies each entry in turn. Refusals go to the caller's report callback and the search
 * carries on with the next name. The walk opens each subdirectory relative to its parent's open
 * descriptor, not by its full path, and the results collect in one vector in visiting order.
 */
#include "FileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "io/PathNames.h"

namespace huffcrypt {

namespace {

constexpr std::string_view kEncodedSuffix = ".hc";
constexpr std::string_view kCountsSuffix = ".hc.counts";

// Inode numbers are unique only within one device, so both fields have to match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a file that is not taken is, for its message.
const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// A path inside a directory: "/" + name under the root, "dir/name" elsewhere.
std::string joined(const std::string& directory, const std::string& name) {
    // An empty directory adds no slash, so output names stay relative: "" and "a" give "a", not
    // "/a". The root gets no second slash: "/" and "etc" give "/etc".
    if (directory.empty()) return name;
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// The names of an open directory, sorted byte by byte. Takes over the descriptor on success.
// @return false with errno set when it cannot be read.
bool sortedNames(DIR* stream, std::vector<std::string>& names) {
    // readdir returns null both at the end and on an error, and only errno tells the two apart, so
    // it is cleared first.
    errno = 0;
    while (const struct dirent* entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) return false;
    std::sort(names.begin(), names.end());
    return true;
}

// Holds references to the search, the report and the result list, so it must not outlive the
// findFiles call that creates it.
class Walk {
public:
    Walk(const TreeSearch& search, const TreeReport& report, std::vector<FoundFile>& found)
        : search_(search), report_(report), found_(found) {}

    void operand(const std::string& given) {
        // With a trailing slash lstat would follow a link to a directory; with the slash cut, the
        // link itself is seen and the followLinks rule below applies.
        std::string path = withoutTrailingSlashes(given);
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) return failure(path, std::strerror(errno));
        std::string name = lastNameOf(path);
        if (S_ISLNK(status.st_mode)) {
            if (!search_.followLinks) return failure(path, "skipped: a symbolic link (-f follows it to a file)");
            // Overwrites status with that of the link's target, while path and name stay the
            // link's own.
            if (stat(path.c_str(), &status) != 0) return failure(path, std::strerror(errno));
            if (S_ISDIR(status.st_mode)) return failure(path, "skipped: a symbolic link to a directory, which is not followed");
        }
        if (S_ISDIR(status.st_mode)) {
            if (!search_.recursive) return failure(path, "skipped: a directory (-r takes the files in it)");
            if (search_.skip != nullptr && sameFile(status, *search_.skip)) {
                return failure(path, "skipped: the output directory itself");
            }
            // ".", ".." and "/" name no directory of their own: their files go straight under DIR.
            bool ownName = !name.empty() && name != "." && name != "..";
            // For the operand "docs" an entry "a" gets the output name "docs/a"; for "." it gets
            // plain "a".
            return directory(AT_FDCWD, path, path, ownName ? name : "", status);
        }
        if (!S_ISREG(status.st_mode)) {
            return failure(path, std::string("skipped: ") + kindOf(status.st_mode) + " (only regular files are taken)");
        }
        // decodedName cuts the suffix from name in place, so take below records "a" for "a.hc". A
        // counts file given as an operand does not end in ".hc" and is refused here.
        if (search_.decoding && !decodedName(name)) {
            return failure(path, "skipped: not named NAME.hc (decoding writes NAME)");
        }
        take(path, name, status);
    }

private:
    void failure(const std::string& path, const std::string& reason) const { report_(path, reason, true); }
    void note(const std::string& path, const std::string& reason) const { report_(path, reason, false); }

    // Whether `name` is NAME.hc with a NAME, which it is then cut to.
    static bool decodedName(std::string& name) {
        // The name must be longer than the suffix, since ".hc" alone would leave an empty output
        // name.
        if (name.size() <= kEncodedSuffix.size() || !name.ends_with(kEncodedSuffix)) return false;
        name.resize(name.size() - kEncodedSuffix.size());
        return true;
    }

    void take(const std::string& path, std::string outputName, const struct stat& status) {
        found_.push_back({path, std::move(outputName), status});
    }

    // Walks the directory `name` of `parent` (whose path is `path`), found as `expected`.
    void directory(int parent, const std::string& name, const std::string& path, const std::string& outputName,
                   const struct stat& expected) {
        // The open fails if the last name has meanwhile become a link or anything but a directory;
        // the device and inode check after it catches another directory put in its place.
        int descriptor = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) return failure(path, std::strerror(errno));
        struct stat opened {};
        if (fstat(descriptor, &opened) != 0 || !sameFile(opened, expected)) {
            close(descriptor);
            return failure(path, "is no longer the directory that was found there (replaced during the run)");
        }
        // On success the stream owns the descriptor and closedir closes both. On failure it still
        // has to be closed here, with errno saved first because close may change it.
        DIR* stream = fdopendir(descriptor);
        if (stream == nullptr) {
            int error = errno;
            close(descriptor);
            return failure(path, std::strerror(error));
        }
        std::vector<std::string> names;
        if (!sortedNames(stream, names)) {
            int error = errno;
            closedir(stream);
            return failure(path, std::strerror(error));
        }
        // This descriptor belongs to the stream, so closedir has to wait until after the loop.
        // Each level of recursion keeps its directory open while the levels below it are walked.
        int at = dirfd(stream);
        for (const std::string& entry : names) {
            std::string entryPath = joined(path, entry);
            std::string entryOutput = joined(outputName, entry);
            struct stat status {};
            if (fstatat(at, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since the directory was read: nothing to take.
                if (errno != ENOENT) failure(entryPath, std::strerror(errno));
                continue;
            }
            if (S_ISDIR(status.st_mode)) {
                // Only a note here, while the same directory given as an operand is a failure.
                if (search_.skip != nullptr && sameFile(status, *search_.skip)) {
                    note(entryPath, "skipped: the output directory");
                } else {
                    directory(at, entry, entryPath, entryOutput, status);
                }
            } else if (S_ISREG(status.st_mode)) {
                // decodedName shortens its argument, so it works on a copy of the entry.
                std::string decoded = entry;
                if (!search_.decoding) {
                    take(entryPath, entryOutput, status);
                } else if (entry.ends_with(kCountsSuffix)) {
                    // The other half of a pair, read with its NAME.hc.
                } else if (decodedName(decoded)) {
                    // The path keeps the suffix and the output name drops it: "docs/a.hc" is taken
                    // as "docs/a".
                    take(entryPath, joined(outputName, decoded), status);
                } else {
                    note(entryPath, "skipped: not named NAME.hc");
                }
            } else if (S_ISLNK(status.st_mode)) {
                note(entryPath, "skipped: a symbolic link (not followed in a tree)");
            } else {
                note(entryPath, std::string("skipped: ") + kindOf(status.st_mode) + " (only regular files are taken)");
            }
        }
        closedir(stream);
    }

    const TreeSearch& search_;
    const TreeReport& report_;
    std::vector<FoundFile>& found_;
};

}  // namespace

// In "docs//" the last character that is not a slash is at index 3, so the first 4 characters,
// "docs", are kept. An empty path stays empty.
std::string withoutTrailingSlashes(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : "/";
    return path.substr(0, end + 1);
}

// Nothing is merged: a file reached through two operands is listed twice.
std::vector<FoundFile> findFiles(const std::vector<std::string>& operands, const TreeSearch& search, const TreeReport& report) {
    std::vector<FoundFile> found;
    Walk walk(search, report, found);
    for (const std::string& operand : operands) walk.operand(operand);
    return found;
}

}  // namespace huffcrypt
