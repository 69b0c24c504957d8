#pragma once

// A small file, read whole: a key file (a regular file only), a counts file (also from a pipe).

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace huffcrypt {

class SmallFile {
public:
    enum class Kinds { kRegularOnly, kAnyStream };

    // Takes an open descriptor and checks what it is; closes it when done. kRegularOnly refuses
    // anything but a regular file (open it with O_NONBLOCK, so that a FIFO in the file's place does
    // not wait for a writer); kAnyStream also takes a pipe or a device, but never a directory or a
    // terminal. name: how messages name the file.
    // @throws std::system_error naming it, or std::runtime_error "NAME: not a regular file" (or
    //         "is a directory", "is a terminal").
    SmallFile(int descriptor, const std::string& name, Kinds kinds = Kinds::kRegularOnly);
    ~SmallFile();

    SmallFile(const SmallFile&) = delete;
    SmallFile& operator=(const SmallFile&) = delete;

    const struct stat& status() const { return status_; }

    // The whole file, if it is at most `limit` bytes (a pipe is read no further than one byte
    // past it). With wipe, every buffer that held the text is cleared before a failure is thrown
    // (a key).
    // @throws std::system_error naming the file, or std::runtime_error "NAME: too large for a WHAT".
    std::string readAll(std::size_t limit, const char* what, bool wipe) const;

private:
    int descriptor_;
    std::string name_;
    struct stat status_ {};
};

}  // namespace huffcrypt
