/*
 * Takes over an open descriptor, checks with fstat what kind of file it is, and then reads it
 * whole into one string under a byte limit. The constructor either throws with the descriptor
 * closed or leaves it to the destructor. The status it keeps serves readAll as a first guess at
 * the size, but the bytes that arrive decide the real one.
 */
#include "io/SmallFile.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt {

SmallFile::SmallFile(int descriptor, const std::string& name, Kinds kinds) : descriptor_(descriptor), name_(name) {
    auto refuse = [&](const std::string& reason) {
        // The destructor does not run for an object whose constructor throws, so each refusal has
        // to close the descriptor itself.
        close(descriptor_);
        throw std::runtime_error(name_ + ": " + reason);
    };
    if (fstat(descriptor_, &status_) != 0) {
        // Kept before close, which may change errno.
        int error = errno;
        close(descriptor_);
        throw std::system_error(error, std::generic_category(), name_);
    }
    if (S_ISREG(status_.st_mode)) return;
    if (kinds == Kinds::kRegularOnly) refuse("not a regular file");
    if (S_ISDIR(status_.st_mode)) refuse("is a directory");
    if (isatty(descriptor_) == 1) refuse("is a terminal");
}

SmallFile::~SmallFile() { close(descriptor_); }

std::string SmallFile::readAll(std::size_t limit, const char* what, bool wipe) const {
    // Room for a regular file's size and the read that finds its end, else 4 KiB, grown as the
    // bytes come up to limit + 1 (a secret's old room wiped when it moves).
    std::size_t room = S_ISREG(status_.st_mode) ? static_cast<std::size_t>(status_.st_size) + 1 : 4096;
    // With a limit of 100, a pipe gets min(4096, 101) = 101 bytes of room. The one byte past the
    // limit is what shows a file to be too large.
    std::string text(std::min(std::max<std::size_t>(room, 1), limit + 1), '\0');
    std::size_t size = 0;
    while (size < limit + 1) {
        if (size == text.size()) {
            // The size is at least 1 and below limit + 1 here, so the new buffer is larger and the
            // next read never asks for 0 bytes, which would look like the end.
            std::string larger(std::min(2 * text.size(), limit + 1), '\0');
            std::copy(text.begin(), text.end(), larger.begin());
            if (wipe) secureZero(text.data(), text.size());
            text.swap(larger);
        }
        ssize_t count = read(descriptor_, text.data() + size, text.size() - size);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A pipe left non-blocking by whoever opened it: wait until it has more.
                struct pollfd ready = {descriptor_, POLLIN, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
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
