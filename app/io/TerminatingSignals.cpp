/*
 * Lists the signals that can end the process and blocks them for a scope, thread by thread. A
 * depth counter for each thread lets the scopes nest: the outermost saves the old mask and puts it
 * back, and the inner ones only count.
 */
#include "io/TerminatingSignals.h"

#include <vector>

namespace huffcrypt {

namespace {

std::vector<int> listTerminatingSignals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                                SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM,
                                SIGPROF, SIGPOLL, SIGSYS};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) signals.push_back(signalNumber);
    return signals;
}

}  // namespace

std::span<const int> terminatingSignals() {
    // Built at the first call and kept until the process ends, so the span handed out stays valid.
    static const std::vector<int> signals = listTerminatingSignals();
    return signals;
}

namespace {

// How many TerminatingSignalsBlocked the calling thread is inside: only the outermost changes the
// mask.
thread_local int blockedDepth = 0;

}  // namespace

TerminatingSignalsBlocked::TerminatingSignalsBlocked() {
    if (blockedDepth++ > 0) return;
    static const sigset_t blocked = [] {
        sigset_t set;
        sigemptyset(&set);
        for (int signalNumber : terminatingSignals()) sigaddset(&set, signalNumber);
        return set;
    }();
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

TerminatingSignalsBlocked::~TerminatingSignalsBlocked() {
    // Only the outermost object filled in its previous_, so only that one may restore the mask.
    if (--blockedDepth > 0) return;
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace huffcrypt
