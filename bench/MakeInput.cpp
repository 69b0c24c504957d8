// Deterministic benchmark inputs on stdout:
//   make_input random SIZE SEED   all byte values equally likely
//   make_input skewed SIZE SEED   about 90% one byte value ('e'), the rest uniform

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "random") != 0 && std::strcmp(argv[1], "skewed") != 0)) {
        std::fprintf(stderr, "usage: make_input random|skewed SIZE SEED\n");
        return 2;
    }
    bool skewed = std::strcmp(argv[1], "skewed") == 0;
    unsigned long long size = std::strtoull(argv[2], nullptr, 10);
    std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
    std::vector<unsigned char> block(1 << 20);
    while (size > 0) {
        for (auto& byte : block) {
            std::uint64_t value = random();
            byte = skewed && value % 10 != 0 ? 'e' : static_cast<unsigned char>(value >> 32);
        }
        std::size_t count = size < block.size() ? static_cast<std::size_t>(size) : block.size();
        if (std::fwrite(block.data(), 1, count, stdout) != count) return 1;
        size -= count;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
