#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "io/OutputTarget.h"
#include "io/TemporaryName.h"

namespace huffcrypt {

// Where an output file is written, so that a failure never harms what was there.
//
// The path is resolved by the kernel (opened with O_PATH), so symbolic links are followed
// exactly where open(2) would follow them, and what it leads to decides how it is written, never
// how the path is spelled:
//
// - The open standard output (the path leads to the file that descriptor 1 has open, as
//   /dev/stdout does): written through descriptor 1 as it is, at its offset, never truncated.
// - A regular file, new or existing, whatever the path's spelling (through links, /proc/self/cwd,
//   /dev/stdin): replaced. The bytes go to an unnamed temporary file (O_TMPFILE, mode 0600) in
//   the file's directory, or, where the file system refuses unnamed files, to a new file
//   ".huffcrypt-part-XXXXXX-NAME" there (O_EXCL, mode 0600). commit() gives it the owner and
//   group of the file it replaces where this process may set them, and the mode of that file
//   (without the set-user-ID or set-group-ID bit whose owner or group could not be kept), or, for
//   a new file, 0666 minus the umask and at most the permission bits of a regular INPUT; closes
//   it with its result checked; names it ".huffcrypt-new-XXXXXX-NAME" and renames it over the
//   file. An unnamed file for a path that names no file is instead linked in under that name
//   (a link never replaces a file; when one has appeared there meanwhile, it is replaced as
//   above). Until then the file is untouched; if commit() is never reached
//   the temporary file is removed. A dangling symbolic link is created through, where
//   open(O_CREAT) would create its target.
// - Anything else (a character device such as /dev/null, a FIFO): opened and written in place,
//   never renamed over, removed or chmod-ed.
//
// A file that is written in place (standard output or not) may not be INPUT itself (but a
// character device, whose reading and writing are apart, as /dev/null), nor, unless it is made
// with Terminal::kAllowed, a terminal: both are refused before anything is written.
// An encoding is binary and goes to no terminal; decoded bytes and a counts file may.
//
// Failures throw std::system_error or std::runtime_error whose text is "PATH: reason", PATH being
// the path as given.
//
// What the path leads to is an OutputTarget (OutputTarget.h); the temporary file's name, which a
// terminating signal's handler removes, a TemporaryName (TemporaryName.h).
class OutputFile {
public:
    using Terminal = OutputTarget::Terminal;

    // input: what INPUT's descriptor has open, or null; a new file takes at most its permission
    // bits when it is a regular file. umask: the umask a new file takes; not given, it is read.
    OutputFile(const std::string& path, const struct stat* input, Terminal terminal = Terminal::kRefused,
               std::optional<mode_t> umask = std::nullopt);

    // The open standard output itself, named "standard output" in messages.
    using StandardOutput = OutputTarget::StandardOutput;
    OutputFile(StandardOutput, const struct stat* input, Terminal terminal = Terminal::kRefused);
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The process's umask, read without setting it (safe beside other threads that make files).
    static mode_t currentUmask() { return OutputTarget::currentUmask(); }

    // Whether the bytes go to the open standard output.
    bool isStandardOutput() const { return target_.isStandardOutput(); }

    // Sets aside room for this many bytes on the disk, where the file system can, before they
    // are written: a full disk then fails here, before the work, and the writes go faster. The
    // file's size stays that of what is written. Less than 64 KiB is not set aside.
    void reserve(std::uint64_t bytes);

    // Appends the bytes, all of them or an exception.
    // @throws std::system_error naming the path when a write fails (a full disk, a file size limit).
    void write(std::span<const std::uint8_t> bytes);

    // Makes the written bytes the content of the path. Call once. With durable, the bytes are
    // on the disk first (fsync), and a replaced file's directory after the rename; a failure of
    // that last step is reported although the path is already the new file.
    void commit(bool durable = false);

    // Commits two files together: both become the new files, or, when the second cannot be put
    // in place, the first is put back as it was. Runs that commit into the same directories hold
    // a CommitLock over them across both renames (a flock on each between processes; within one,
    // only commits of the same name wait), so the pair in place is always one run's. The
    // first file's old version keeps a second name, ".huffcrypt-old-XXXXXX-NAME" (a hard link,
    // or where the file system refuses one, the file moved there), until the second is in
    // place; it is removed then, or renamed back when the second fails. A crash between the
    // renames (SIGKILL, a power loss) leaves that name beside the second file's
    // ".huffcrypt-new-XXXXXX-NAME": the old pair is the old first file and the second file in
    // place, the new pair the first file in place and the new second. With
    // NewPair::kRemadeByRerun, a second file for a path that names no file is linked in directly
    // (no name of its own first, one directory change fewer): a crash between the two then
    // leaves the first file without it, which only suits a pair that a rerun makes again (its
    // INPUT a regular file, which stays).
    enum class NewPair { kKeptWhole, kRemadeByRerun };
    static void commitTogether(OutputFile& first, OutputFile& second, bool durable = false,
                               NewPair newPair = NewPair::kKeptWhole);

    // Whether both lead to the same file (or, for files not made yet, the same name in the same
    // directory).
    bool sameTarget(const OutputFile& other) const { return target_.sameTarget(other.target_); }

    // Whether the path leads to this existing file (its device and inode).
    bool leadsTo(const struct stat& file) const { return target_.leadsTo(file); }

    // Whether the bytes go to a terminal (written in place).
    bool isTerminal() const { return target_.isTerminal(); }

    // What a file written in place is (a device, a FIFO, standard output's file).
    // @pre !replacesAFile().
    const struct stat& inPlaceStatus() const { return target_.inPlaceStatus(); }

    // Whether a regular file is replaced (or made) through a temporary file.
    bool replacesAFile() const { return target_.replacesAFile(); }

    // Removes the temporary file's name, if it has one now. Only async-signal-safe calls: for a
    // handler of a terminating signal.
    static void removeTemporaryFromSignalHandler() noexcept { TemporaryName::removeAllFromSignalHandler(); }

private:
    struct KeptOld {
        std::string name;     // empty: there was no old version
        bool linked = false;  // a second name of the old file; else the old file moved there
    };

    [[noreturn]] void fail(int error) const { target_.fail(error); }
    void openTemporary();
    // The replaced file's owner and group on the temporary file; mode loses a set-user-ID or
    // set-group-ID bit whose owner or group could not be kept.
    void keepOwner(mode_t& mode);
    // Gives the temporary file a fresh name of this kind ("part", "new") in the directory;
    // create(name) makes the entry and returns a negative value with errno set on failure.
    int nameTemporary(const char* kind, const std::function<int(const char*)>& create);
    // Gives the file in place a second name (or moves it there) before it is replaced.
    KeptOld keepOld();
    // commitTogether's first file: the rename, with its old version kept aside (put back when the
    // rename fails).
    KeptOld renameIntoPlaceKeepingOld();
    // commitTogether's first file as it was, once `second` failed with `failure`: its old version
    // back, or a new one removed. @throws std::runtime_error naming both pairs when the old
    // version cannot be put back.
    void undoRename(const KeptOld& kept, const std::exception& failure, OutputFile& second);
    void discard() noexcept;
    // commit() in three steps: everything up to the rename, the rename, the directory's sync.
    // linkWhenNew: an unnamed file for a new path gets no name of its own before the rename,
    // which then links it in under the path's.
    void prepare(bool durable, bool linkWhenNew);
    void renameIntoPlace();
    // The rename of a file prepared with linkWhenNew: linked in under its path's name. @return
    // false when another file took the name meanwhile (the file has a name of its own then, to be
    // renamed over it).
    bool linkIntoPlace();
    void syncDirectory(bool durable);

    OutputTarget target_;
    int descriptor_ = -1;      // what the bytes are written to
    bool unnamed_ = false;     // the temporary file has no name until commit()
    int linkBy_ = -1;          // prepared with linkWhenNew: the unnamed file, to link it in by
    TemporaryName temporary_;  // the temporary file's name, while it has one
    bool committed_ = false;
};

}  // namespace huffcrypt
