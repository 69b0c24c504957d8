#include "common/SecureZero.h"

#include <cstring>

namespace huffcrypt {

// The empty assembly statement after the memset may read the memory, so the stores must happen
// (as glibc's explicit_bzero does; a loop of volatile byte stores was many times slower).
void secureZero(void* memory, std::size_t size) {
    std::memset(memory, 0, size);
    __asm__ __volatile__("" : : "r"(memory) : "memory");
}

}  // namespace huffcrypt
