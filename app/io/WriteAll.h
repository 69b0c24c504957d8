#pragma once

#include <cstddef>

namespace huffcrypt {

// Writes all `size` bytes to the descriptor, again after a signal or a partial write, and after
// waiting where the descriptor is non-blocking and full.
// @return 0, or the errno of the write that failed.
int writeAll(int descriptor, const void* bytes, std::size_t size);

}  // namespace huffcrypt
