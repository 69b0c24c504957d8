#include "io/TemporaryName.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "io/TerminatingSignals.h"

namespace huffcrypt {

namespace {

// The temporary files' names while they have one, for the signal handler. A slot is claimed
// (kFree to kClaimed) by one thread alone, filled, and then marked kSet, so that a handler, on any
// thread, only ever reads a whole name. Enough slots for every run of the most threads a run may
// take, each writing two files at once; a name past them is known to its file alone.
enum SlotState : int { kFree, kClaimed, kSet };
// All zero to start with, so that the slots take no page until one is used.
struct ActiveName {
    std::atomic<int> state{kFree};
    int directory = 0;
    char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots' states");
constexpr int kActiveNames = 2 * 64 + 2;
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
            int expected = kFree;
            if (activeNames[slot].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
                slot_ = slot;
                break;
            }
        }
        if (slot_ < 0) return;
    } else {
        activeNames[slot_].state.store(kClaimed, std::memory_order_relaxed);
    }
    ActiveName& active = activeNames[slot_];
    active.directory = directory;
    std::memcpy(active.name, name.c_str(), name.size() + 1);
    active.state.store(kSet, std::memory_order_release);
}

void TemporaryName::forget() noexcept {
    if (slot_ >= 0) activeNames[slot_].state.store(kFree, std::memory_order_release);
    slot_ = -1;
    name_.clear();
}

void TemporaryName::removeAllFromSignalHandler() noexcept {
    for (const ActiveName& active : activeNames) {
        if (active.state.load(std::memory_order_acquire) == kSet) unlinkat(active.directory, active.name, 0);
    }
}

}  // namespace huffcrypt
