#pragma once

#include <signal.h>

#include <span>

namespace huffcrypt {

// The signals whose default action ends the process and that a handler can catch: every one but
// SIGKILL and SIGSTOP, with the real-time signals, and without SIGXFSZ, which the tool ignores so
// that a write beyond the file size limit fails with EFBIG like any write error.
std::span<const int> terminatingSignals();

// Blocks the terminating signals in the calling thread for its lifetime, so that a handler never
// sees the state that is being changed half done (and, in a helper thread, so that the handlers
// run on the main thread). Nested in one thread, only the outermost changes the mask.
class TerminatingSignalsBlocked {
public:
    TerminatingSignalsBlocked();
    ~TerminatingSignalsBlocked();

    TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
    TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace huffcrypt
