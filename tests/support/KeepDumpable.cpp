// Loaded (LD_PRELOAD) into the tool by the tests that follow a run's reads in /proc/PID/io, which
// the tool, making itself non-dumpable, keeps from every user but root: prctl(PR_SET_DUMPABLE, 0)
// is left undone, every other prctl goes to the kernel as it is. Only for runs as another user
// than root; as root the tool runs as it is.

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

extern "C" int prctl(int option, ...) {
    va_list arguments;
    va_start(arguments, option);
    unsigned long values[4];
    for (unsigned long& value : values) value = va_arg(arguments, unsigned long);
    va_end(arguments);
    if (option == PR_SET_DUMPABLE && values[0] == 0) return 0;
    return static_cast<int>(syscall(SYS_prctl, option, values[0], values[1], values[2], values[3]));
}
