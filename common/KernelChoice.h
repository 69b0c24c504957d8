#pragma once

// How CPU-specific code is chosen, one way for every family of kernels that do the same work (the
// keystream's blocks, Poly1305's blocks, the checksum's stripes, the code writer's pair loops,
// the byte substitution). A family lists its kernels once, the plain one first and the others
// from the slowest to the fastest, each with the question of common/CpuFeatures.h it needs; its
// KernelTable asks the CPU once. The kernels a build has no code for (the x86-64 ones on other
// machines) are left out of the list where it is written; the CPU decides among the rest.

#include <span>
#include <vector>

namespace huffcrypt {

// The `supported` of a plain kernel: every CPU runs it.
inline bool everyCpu() { return true; }

template <typename Kernel>
struct KernelChoice {
    const char* name;     // for test and benchmark names
    Kernel kernel;        // a function, or a set of them
    bool (*supported)();  // whether this CPU runs it
};

// A family's kernels that this CPU runs. Made once (a function's static), then only read, from
// any thread. Every kernel of a family gives the same results, and the tests run each one of
// available() against the plain one and the reference.
template <typename Kernel>
class KernelTable {
public:
    // @pre choices[0] is the plain kernel (everyCpu), the rest follow from the slowest to the
    // fastest.
    explicit KernelTable(std::span<const KernelChoice<Kernel>> choices) {
        for (const KernelChoice<Kernel>& choice : choices) {
            if (choice.supported()) available_.push_back(choice);
        }
    }

    KernelTable(const KernelTable&) = delete;
    KernelTable& operator=(const KernelTable&) = delete;

    // The kernels this CPU runs, the plain one first and the fastest last.
    std::span<const KernelChoice<Kernel>> available() const { return available_; }

    // The plain kernel, for every CPU.
    const KernelChoice<Kernel>& plain() const { return available_.front(); }

    // The fastest kernel this CPU runs: the one the library takes unless told otherwise.
    const KernelChoice<Kernel>& best() const { return available_.back(); }

private:
    std::vector<KernelChoice<Kernel>> available_;
};

}  // namespace huffcrypt
