#pragma once

// A run's failure of a kind the library names (a wrong key, a pair that fails its tag, INPUT that
// changed while it was read, ...): the one-line message "PATH: reason" with the library's Status,
// so that a caller of the runs (the Python module, say) can act on the kind of failure as a caller
// of the library does. The command line prints it as it prints any other failure.

#include <stdexcept>
#include <string>

#include "huffcrypt/types.hpp"

namespace huffcrypt {

class RunError : public std::runtime_error {
public:
    RunError(Status status, const std::string& message) : std::runtime_error(message), status_(status) {}
    Status status() const noexcept { return status_; }

private:
    Status status_;
};

}  // namespace huffcrypt
