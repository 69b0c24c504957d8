#pragma once

// Why a thread could not be started, as the user can act on it.

#include <system_error>

namespace huffcrypt {

// The reason for a failed thread start: pthread_create reports EAGAIN both for a limit on
// processes or threads and for a stack it could not map (ulimit -v); the second is told apart by
// mapping a stack of the same size, and is then ENOMEM. Any other reason is given as it is.
std::error_code threadStartError(std::error_code reported);

}  // namespace huffcrypt
