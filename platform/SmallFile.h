#pragma once

// A small regular file, read whole: a key file, a counts file.

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace huffcrypt {

class SmallFile {
public:
    // Takes an open descriptor (opened with O_NONBLOCK, so that a FIFO in the file's place does
    // not wait for a writer) and checks what it is; closes it when done. name: how messages name
    // the file. @throws std::system_error naming it, or std::runtime_error "NAME: not a regular file".
    SmallFile(int descriptor, const std::string& name);
    ~SmallFile();

    SmallFile(const SmallFile&) = delete;
    SmallFile& operator=(const SmallFile&) = delete;

    const struct stat& status() const { return status_; }

    // The whole file, if it is at most `limit` bytes. With wipe, every buffer that held the
    // text is cleared before a failure is thrown (a key).
    // @throws std::system_error naming the file, or std::runtime_error "NAME: too large for a WHAT".
    std::string readAll(std::size_t limit, const char* what, bool wipe) const;

private:
    int descriptor_;
    std::string name_;
    struct stat status_ {};
};

}  // namespace huffcrypt
