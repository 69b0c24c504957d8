#include "ProcessSetup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "Progress.h"
#include "io/OutputFile.h"
#include "io/TerminatingSignals.h"

namespace huffcrypt {

namespace {

void onTerminatingSignal(int signalNumber) {
    OutputFile::removeTemporaryFromSignalHandler();
    Progress::eraseFromSignalHandler();
    // The handler was reset to the default on entry and the signal is not blocked inside it,
    // so this ends the process by the same signal.
    raise(signalNumber);
}

}  // namespace

void forbidCoreDumps() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

bool openStandardDescriptors() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one, as the ones below it are open.
        int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != descriptor) return false;
    }
    return true;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    // Each handler set in one call that also tells what was there, and put back where that was
    // not the default (SIGHUP under nohup stays ignored); with every signal blocked meanwhile, so
    // that none meets the handler it is not to have.
    sigset_t all, previousMask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previousMask);
    for (int signalNumber : terminatingSignals()) {
        struct sigaction previous {};
        if (sigaction(signalNumber, &action, &previous) != 0) continue;
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) {
            sigaction(signalNumber, &previous, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    // A file too large for RLIMIT_FSIZE then fails the write with EFBIG, like any write error.
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace huffcrypt
