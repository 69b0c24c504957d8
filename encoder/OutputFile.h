#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace huffcrypt {

// Where an output file is written, so that a failure never harms what was there.
//
// A regular file (new or existing, or the file a symbolic link leads to) is written to a new
// temporary file in the same directory, created with O_EXCL and mode 0600; commit() gives it
// the mode of the file it replaces (or 0666 minus the umask), closes it with its result checked
// and renames it over the target. Until then the target is untouched; if commit() is never
// reached the temporary file is removed. The link itself stays a link.
//
// Anything else (a character device such as /dev/null, a FIFO, /dev/stdout) is opened and written
// directly, and never renamed over, removed or chmod-ed.
//
// Failures throw std::system_error whose text is "PATH: reason", PATH being the path as given.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Sets aside room for this many bytes on the disk, where the file system can, before they
    // are written: a full disk then fails here, before the work, and the writes go faster. The
    // file's size stays that of what is written.
    void reserve(std::uint64_t bytes);

    void write(std::span<const std::uint8_t> bytes);

    // Makes the written bytes the content of the path. Call once.
    void commit();

    // Removes the temporary file that is being written, if any. Only async-signal-safe calls:
    // for a handler of a terminating signal.
    static void removeTemporaryFromSignalHandler() noexcept;

private:
    [[noreturn]] void fail(int error) const;
    void discard() noexcept;

    std::string path_;       // as given, for messages
    std::string target_;     // the file the data is for: path_, or where its links lead
    std::string temporary_;  // empty when writing directly
    int descriptor_ = -1;
    mode_t mode_ = 0;
    bool committed_ = false;
};

}  // namespace huffcrypt
