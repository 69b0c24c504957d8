/*
 * Fills the words by asking getrandom for the bytes still lacking until there are none; an empty
 * span makes no call.
 */
#include "common/RandomWords.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "common/SecureZero.h"

namespace huffcrypt {

void randomWords(std::span<std::uint32_t> words) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
    std::size_t size = words.size_bytes();
    for (std::size_t filled = 0; filled < size;) {
        ssize_t count = getrandom(bytes + filled, size - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            // Saved first, since later calls may change errno; the clearing then leaves no
            // half-filled words behind.
            int error = errno;
            secureZero(bytes, size);
            throw std::system_error(error, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(count);
    }
}

}  // namespace huffcrypt
