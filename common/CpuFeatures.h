#pragma once

// What the CPU that runs this process can do, for the code that picks a CPU-specific loop or
// kernel. Every answer is false where the x86-64 kernels are not built.

namespace huffcrypt::cpu {

// AVX2, for the keystream kernel and the checksum.
bool hasAvx2();

// BMI2 and MOVBE, which the code writer's fast loops use together.
bool hasBmi2AndMovbe();

// AVX-512BW and AVX-512 VBMI, for the code writer's byte replacement.
bool hasAvx512Vbmi();

}  // namespace huffcrypt::cpu
