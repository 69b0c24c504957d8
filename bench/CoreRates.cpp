// What the cores this process may run on give when they work at once, against one alone: the
// first pass's counting loop over 64 KiB in the core's own cache, so that neither the memory
// nor the disk comes into it. A VM's cores may share physical cores (or the host's time) with
// each other, and then N threads on N of them go less than N times as fast as one.
//
//   core_rates   prints "alone MB/s" and "together MB/s" (the mean of a thread, all at once)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "encoder/ByteHistogram.h"
#include "encoder/ParallelEncoder.h"

namespace {

constexpr auto kDuration = std::chrono::milliseconds(500);

// Runs the loop on `threads` threads at once for kDuration. @return each thread's mean MB/s.
double rateOf(unsigned threads) {
    std::vector<std::uint8_t> bytes(64 * 1024);
    std::mt19937 random(7);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % 96 + 32);  // text-like
    std::atomic<bool> go{false};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> workers;
    for (unsigned index = 0; index < threads; ++index) {
        workers.emplace_back([&] {
            huffcrypt::ByteHistogram histogram;
            go.wait(false);
            std::uint64_t done = 0;
            auto start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - start < kDuration) {
                histogram.add(bytes);
                done += bytes.size();
            }
            total += done + histogram.count(0);  // count(0) is 0: keeps the loop
        });
    }
    go = true;
    go.notify_all();
    for (std::thread& worker : workers) worker.join();
    double seconds = std::chrono::duration<double>(kDuration).count();
    return static_cast<double>(total.load()) / 1048576 / seconds / threads;
}

}  // namespace

int main() {
    unsigned cores = huffcrypt::ParallelEncoder::threadsFor(0);  // as -T 0 takes them
    double alone = rateOf(1);
    double together = rateOf(cores);
    std::printf("%u cores: alone %.0f MB/s, together %.0f MB/s each\n", cores, alone, together);
    return 0;
}
