// Poly1305 throughput: every kernel this CPU runs, the reference, and libsodium's
// crypto_onetimeauth_poly1305 where it was found, on the same sizes in the same run.
//   cmake --preset bench && cmake --build --preset bench && build/bench/bench/poly1305_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cipher/Poly1305.h"
#include "cipher/Poly1305Kernel.h"

#ifdef HUFFCRYPT_BENCH_SODIUM
#include <sodium.h>
#endif

namespace {

// A fixed key whose bytes wrap modulo 256: key[0] is 0x85 (133), and key[5] is 133 + 145 = 278,
// stored as 22.
std::vector<std::uint8_t> benchKey() {
    std::vector<std::uint8_t> key(huffcrypt::kPoly1305KeySize);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x85 + 29 * i);
    return key;
}

// Times a whole tag with one kernel: setup from the key, one update over the message, and finish.
// At 64 bytes the setup and the finish weigh heavily in the rate; at 64 MiB they hardly count.
void ourTag(benchmark::State& state, const huffcrypt::Poly1305Kernel& kernel) {
    std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::vector<std::uint8_t> key = benchKey();
    for (auto _ : state) {
        // A new object for each tag, so that no state carries over from one iteration to the next.
        huffcrypt::Poly1305 mac(huffcrypt::Poly1305Key(key.data(), huffcrypt::kPoly1305KeySize), kernel);
        mac.update(message);
        benchmark::DoNotOptimize(mac.finish());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Takes the same message and key as ourTag, but in a single call with no kernel to choose.
void referenceTag(benchmark::State& state) {
    std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::vector<std::uint8_t> key = benchKey();
    for (auto _ : state) {
        benchmark::DoNotOptimize(huffcrypt::poly1305Reference(huffcrypt::Poly1305Key(key.data(), huffcrypt::kPoly1305KeySize), message));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#ifdef HUFFCRYPT_BENCH_SODIUM
// The one-shot call sets up, reads the message and finishes, which matches what one iteration of
// ourTag covers.
void sodiumTag(benchmark::State& state) {
    std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::vector<std::uint8_t> key = benchKey();
    unsigned char tag[crypto_onetimeauth_poly1305_BYTES];
    for (auto _ : state) {
        crypto_onetimeauth_poly1305(tag, message.data(), message.size(), key.data());
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    for (const auto& kernel : huffcrypt::poly1305Kernels().available()) {
        // The kernel is captured by reference and used only when the benchmarks run, after this
        // loop, so it must still exist then. The short sizes show the cost of a single tag, the
        // long ones the speed of the main loop.
        benchmark::RegisterBenchmark((std::string("poly1305/") + kernel.name).c_str(),
                                     [&kernel](benchmark::State& state) { ourTag(state, kernel); })
            ->Arg(64)->Arg(128)->Arg(256)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20);
    }
    // The reference stops at 1 MiB, while the kernels go on to 64 MiB.
    benchmark::RegisterBenchmark("poly1305/reference", referenceTag)->Arg(1 << 10)->Arg(1 << 20);
#ifdef HUFFCRYPT_BENCH_SODIUM
    // Has to come before any other libsodium call. It returns 1 when the library was already
    // initialised, so only a negative result is a failure.
    if (sodium_init() < 0) return 1;
    benchmark::RegisterBenchmark("libsodium/poly1305", sodiumTag)
        ->Arg(64)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
