#pragma once

// What the CPU that runs this process can do: the questions the kernel tables ask
// (common/KernelChoice.h). Every answer is false where the x86-64 kernels are not built.

namespace huffcrypt::cpu {

// AVX2, for the keystream, Poly1305 and checksum kernels.
bool hasAvx2();

// BMI2 and MOVBE, which the code writer's fast loops use together.
bool hasBmi2AndMovbe();

// AVX-512BW and AVX-512 VBMI, for the keystream kernel and the byte substitution.
bool hasAvx512Vbmi();

}  // namespace huffcrypt::cpu
