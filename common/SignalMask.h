#pragma once

#include <signal.h>

namespace huffcrypt {

// Blocks every signal that can be blocked in the calling thread for its lifetime. The library's
// own threads run under it, so that a program's handlers run on the program's threads, never on
// one of the library's in the middle of its work.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace huffcrypt
