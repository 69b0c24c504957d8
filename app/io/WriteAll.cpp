/*
 * Loops over write until the whole buffer is out, waiting in poll when a non-blocking descriptor
 * is full, and returns an errno value instead of throwing.
 */
#include "io/WriteAll.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace huffcrypt {

int writeAll(int descriptor, const void* bytes, std::size_t size) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        ssize_t written = write(descriptor, next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor left non-blocking by whoever opened it: wait until it takes more.
                struct pollfd ready = {descriptor, POLLOUT, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            // Bytes written before the failure stay written, and the caller is not told how many.
            return errno;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace huffcrypt
