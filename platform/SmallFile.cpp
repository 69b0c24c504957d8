/*
 * Checks that an open descriptor is a regular file and reads it into a string under a size limit.
 * The object owns the descriptor from the moment the constructor is called, even when that throws.
 * readAll reads on from the descriptor's current offset, so a second call does not start over.
 */
#include "platform/SmallFile.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/SecureZero.h"

namespace huffcrypt {

SmallFile::SmallFile(int descriptor, const std::string& name) : descriptor_(descriptor), name_(name) {
    if (fstat(descriptor_, &status_) != 0) {
        // No destructor runs for a constructor that throws, so both failures close the descriptor
        // here; errno is saved first because close may change it.
        int error = errno;
        close(descriptor_);
        throw std::system_error(error, std::generic_category(), name_);
    }
    if (!S_ISREG(status_.st_mode)) {
        close(descriptor_);
        throw std::runtime_error(name_ + ": not a regular file");
    }
}

SmallFile::~SmallFile() { close(descriptor_); }

std::string SmallFile::readAll(std::size_t limit, const char* what, bool wipe) const {
    // The extra byte tells a file of exactly limit bytes from a longer one. Having the full size
    // from the start also means that no reallocation leaves a copy of a key behind.
    std::string text(limit + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        ssize_t count = read(descriptor_, text.data() + size, text.size() - size);
        if (count < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            if (wipe) secureZero(text.data(), text.size());
            throw std::system_error(error, std::generic_category(), name_);
        }
        if (count == 0) break;
        size += static_cast<std::size_t>(count);
    }
    if (size > limit) {
        if (wipe) secureZero(text.data(), text.size());
        throw std::runtime_error(name_ + ": too large for a " + what);
    }
    text.resize(size);
    return text;
}

}  // namespace huffcrypt
