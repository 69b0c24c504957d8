#include "common/CpuFeatures.h"

#ifdef HUFFCRYPT_X86_KERNELS
#include <cpuid.h>
#endif

namespace huffcrypt::cpu {

bool hasAvx2() {
#ifdef HUFFCRYPT_X86_KERNELS
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool hasBmi2AndMovbe() {
#ifdef HUFFCRYPT_X86_KERNELS
    // MOVBE from CPUID itself: not every compiler's __builtin_cpu_supports knows it. Asked once:
    // in a virtual machine CPUID traps to the host, and every piece's encoder asks.
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        bool movbe = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_MOVBE) != 0;
        return __builtin_cpu_supports("bmi2") && movbe;
    }();
    return has;
#else
    return false;
#endif
}

bool hasAvx512Vbmi() {
#ifdef HUFFCRYPT_X86_KERNELS
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

}  // namespace huffcrypt::cpu
