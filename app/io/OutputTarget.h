#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace huffcrypt {

// What an output path leads to, found by the kernel as open(2) would find it, and so how it is
// written (see OutputFile.h): the open standard output, a regular file to replace (or make) in
// its directory, or anything else, written in place. A file written in place is opened and
// checked here (INPUT itself is refused, and so is a terminal unless Terminal::kAllowed); a
// regular file's directory is held here for the writing and the commit.
//
// Failures throw std::system_error or std::runtime_error whose text is "PATH: reason", PATH being
// the path as given; what was opened or made by then is let go first.
class OutputTarget {
public:
    enum class Terminal { kRefused, kAllowed };

    // input: what INPUT's descriptor has open, or null; a new file takes at most its permission
    // bits when it is a regular file. umask: the umask a new file takes; not given, it is read.
    OutputTarget(const std::string& path, const struct stat* input, Terminal terminal,
                 std::optional<mode_t> umask = std::nullopt);

    // The open standard output itself, named "standard output" in messages.
    struct StandardOutput {};
    OutputTarget(StandardOutput, const struct stat* input, Terminal terminal);

    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    // The path as given, for messages.
    const std::string& path() const { return path_; }

    bool isStandardOutput() const { return standardOutput_; }
    bool isTerminal() const { return terminalOutput_; }
    // @pre !replacesAFile().
    const struct stat& inPlaceStatus() const { return inPlace_; }
    bool replacesAFile() const { return replacing_; }

    // The descriptor a file written in place was opened on (STDOUT_FILENO for the standard
    // output), which the caller owns from now on; -1 when a file is replaced.
    int takeInPlaceDescriptor();

    // Of a file that is replaced: the O_PATH descriptor of its directory (-1 once closed), its
    // name there, whether it exists (and then its status), and the mode its replacement takes
    // (the old file's, or a new file's).
    int directory() const { return directory_; }
    const std::string& name() const { return name_; }
    bool existed() const { return existed_; }
    const struct stat& replacedStatus() const { return replaced_; }
    mode_t mode() const { return mode_; }

    // Hands over the directory's descriptor (-1 when there is none), which the caller closes.
    int releaseDirectory();

    // Lets go of what resolving made or opened: the target a dangling link's path was resolved
    // through, if it is still that empty file, and the directory's descriptor.
    void discard() noexcept;

    // Whether both lead to the same file (or, for files not made yet, the same name in the same
    // directory).
    bool sameTarget(const OutputTarget& other) const;

    // Whether the path leads to this existing file (its device and inode).
    bool leadsTo(const struct stat& file) const;

    [[noreturn]] void fail(int error) const;
    // A failure to make or name a file in the directory of a file being replaced.
    [[noreturn]] void failInDirectory(int error) const;

    // Whether two statuses are of one file (its device and inode).
    static bool sameFile(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // The process's umask, read without setting it (safe beside other threads that make files).
    static mode_t currentUmask();

    // The path through which the kernel finds what a descriptor has open.
    static std::string descriptorPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

private:
    [[noreturn]] void failSameAsInput() const;
    [[noreturn]] void failTerminal() const;
    static bool isInput(const struct stat& target, const struct stat* input);
    void resolve(const struct stat* input);
    bool resolveMissing();
    void openInPlace(const struct stat& target, const struct stat* input);
    void useStandardOutput(const struct stat& status, const struct stat* input);
    // @return false when neither the path nor the descriptor's link leads to it there any more.
    bool findDirectory(int target, const struct stat& status);
    bool tryDirectory(const std::string& path, const struct stat& status);

    std::string path_;
    Terminal terminal_;
    int directory_ = -1;      // O_PATH descriptor of the directory of a file being replaced
    std::string name_;        // the file's name in it
    int descriptor_ = -1;     // a file written in place, until it is taken
    bool replacing_ = false;  // a regular file is replaced (or made)
    bool standardOutput_ = false;
    bool existed_ = false;  // the file being replaced exists; replaced_ is its status
    struct stat replaced_ {};
    bool madePlaceholder_ = false;  // a dangling link's target was created to find its place
    struct stat placeholder_ {};
    mode_t mode_ = 0;
    mode_t newMode_ = 0;  // a new file's mode
    struct stat inPlace_ {};  // what a file written in place is
    bool terminalOutput_ = false;
};

}  // namespace huffcrypt
