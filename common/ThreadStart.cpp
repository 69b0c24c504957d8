/*
 * Splits the one error that a failed thread start gives for two causes, by mapping a stack's worth
 * of address space and releasing it at once.
 */
#include "common/ThreadStart.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>

namespace huffcrypt {

std::error_code threadStartError(std::error_code reported) {
    if (reported != std::errc::resource_unavailable_try_again) return reported;
    pthread_attr_t defaults;
    // 8 MiB stands when the default attributes cannot be read.
    std::size_t stack = 8 << 20;
    if (pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &stack);
        pthread_attr_destroy(&defaults);
    }
    // PROT_NONE with MAP_NORESERVE asks for address space only, not for memory.
    void* probe = mmap(nullptr, stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return std::make_error_code(std::errc::not_enough_memory);
    munmap(probe, stack);
    return reported;
}

}  // namespace huffcrypt
