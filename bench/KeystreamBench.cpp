// Keystream throughput: ours next to Crypto++'s Rabbit, same sizes, same run.
//   cmake --preset bench && cmake --build --preset bench && build/bench/bench/keystream_bench

#include <benchmark/benchmark.h>
#include <crypto++/rabbit.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cipher/Keystream.h"
#include "cipher/RabbitKernel.h"

namespace {

using huffcrypt::CipherSettings;

// Fixed settings, so that every kernel and every run does the same work: the key words go from
// 0x234 (j = 0) to 0x7234 (j = 7).
CipherSettings benchSettings() {
    CipherSettings settings;
    for (std::uint32_t j = 0; j < 8; ++j) settings.key[j] = 0x1000 * j + 0x234;
    settings.iv = {0x01234567, 0x89ABCDEF};
    return settings;
}

void ourKeystream(benchmark::State& state, const huffcrypt::KeystreamKernel& kernel) {
    // The benchmark's argument is a size in bytes and the buffer holds 32-bit words: 1 << 20 bytes
    // make 262144 words.
    std::vector<std::uint32_t> words(static_cast<std::size_t>(state.range(0)) / 4, 0x5A5A5A5A);
    CipherSettings settings = benchSettings();
    for (auto _ : state) {
        // Made anew in each iteration, so the time includes the setup from key and IV, as it does
        // for Crypto++ below. The words are not reset: each iteration works on what the one before
        // left.
        huffcrypt::Keystream keystream(settings, true, kernel);
        keystream.apply(words);
        benchmark::DoNotOptimize(words.data());
        // Makes the compiler treat the buffer as read, so that it cannot drop the writes to it.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Unlike ourKeystream, which works in place, this reads one buffer and writes another.
void cryptoppRabbit(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    std::vector<CryptoPP::byte> input(size, 0x5A), output(size);
    CryptoPP::byte key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CryptoPP::byte iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        CryptoPP::RabbitWithIV::Encryption cipher;
        cipher.SetKeyWithIV(key, sizeof key, iv, sizeof iv);
        cipher.ProcessData(output.data(), input.data(), size);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& kernel : huffcrypt::keystreamKernels().available()) {
        // The lambda holds the kernel by reference and runs only in RunSpecifiedBenchmarks, after
        // this loop has ended, so the kernels have to outlive the loop.
        benchmark::RegisterBenchmark((std::string("keystream/") + kernel.name).c_str(),
                                     [&kernel](benchmark::State& state) { ourKeystream(state, kernel); })
            ->Arg(1 << 20)->Arg(16 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("cryptopp/rabbit", cryptoppRabbit)
        ->Arg(1 << 20)->Arg(16 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
