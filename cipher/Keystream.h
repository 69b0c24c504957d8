#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/Rabbit.h"
#include "cipher/RabbitKernel.h"

namespace huffcrypt {

// A Rabbit keystream that continues across calls: set up once from the settings, then applied to
// successive spans of words, each span taking up exactly where the previous one stopped, also in
// the middle of a 4-word block. For any split of a sequence into spans the result equals one
// encryptWords over the whole sequence with the same settings and applyIv.
class Keystream {
public:
    // Runs reset, key setup and, when applyIv is true, IV setup. The settings are not kept.
    // Blocks are drawn by the given kernel, all of which give the same keystream.
    Keystream(const CipherSettings& settings, bool applyIv, const KeystreamKernel& kernel = bestKernel());
    ~Keystream();

    Keystream(const Keystream&) = delete;
    Keystream& operator=(const Keystream&) = delete;

    // XORs the words in place with the next words.size() keystream words.
    void apply(std::span<std::uint32_t> words);

    // The inner state as the latest iteration left it.
    RabbitState state() const { return toRabbitState(state_); }

private:
    KernelState state_;
    XorBlocks xorBlocks_;
    std::array<std::uint32_t, 4> pending_{};  // the block drawn last, while words of it are unused
    std::size_t pendingUsed_ = 4;
};

}  // namespace huffcrypt
