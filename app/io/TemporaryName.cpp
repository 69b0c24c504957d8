#include "io/TemporaryName.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "io/TerminatingSignals.h"

namespace huffcrypt {

namespace {

// The temporary files' names while they have one, for the signal handler. Set and cleared with
// the terminating signals blocked, so a handler never sees half a name.
struct ActiveName {
    int directory = -1;
    char name[NAME_MAX + 1];
    volatile sig_atomic_t set = 0;
};
constexpr int kActiveNames = 2;
ActiveName activeNames[kActiveNames];

}  // namespace

std::string temporaryName(const char* kind, const std::string& forName) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // Names only need to differ; a taken one is tried again.
        bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL ^
               static_cast<std::uint64_t>(getpid());
    }
    std::string name = std::string(".huffcrypt-") + kind + "-";
    for (int i = 0; i < 6; ++i, bits /= 62) name += kLetters[bits % 62];
    name += '-';
    name += forName.substr(0, NAME_MAX - name.size());
    return name;
}

void TemporaryName::remember(int directory, const std::string& name) {
    name_ = name;
    if (slot_ < 0) {
        for (int slot = 0; slot < kActiveNames; ++slot) {
            if (!activeNames[slot].set) {
                slot_ = slot;
                break;
            }
        }
        if (slot_ < 0) return;
    }
    ActiveName& active = activeNames[slot_];
    active.set = 0;
    active.directory = directory;
    std::memcpy(active.name, name.c_str(), name.size() + 1);
    active.set = 1;
}

void TemporaryName::forget() noexcept {
    TerminatingSignalsBlocked blocked;
    if (slot_ >= 0) activeNames[slot_].set = 0;
    slot_ = -1;
    name_.clear();
}

void TemporaryName::removeAllFromSignalHandler() noexcept {
    for (const ActiveName& active : activeNames) {
        if (active.set) unlinkat(active.directory, active.name, 0);
    }
}

}  // namespace huffcrypt
