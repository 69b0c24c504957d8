/*
 * Sets up a Rabbit state once and XORs its keystream into spans of words. Whole blocks go straight
 * from the kernel into the caller's words, and a partly used block waits in pending_ for the next
 * call.
 */
#include "cipher/Keystream.h"

#include "common/SecureZero.h"

namespace huffcrypt {

namespace {

RabbitState setUp(const CipherSettings& settings, bool applyIv) {
    RabbitState state;
    resetState(state);
    setupKey(state, settings);
    if (applyIv) setupIv(state, settings);
    return state;
}

}  // namespace

Keystream::Keystream(const CipherSettings& settings, bool applyIv, const KeystreamKernel& kernel)
    : xorBlocks_(kernel.kernel) {
    RabbitState state = setUp(settings, applyIv);
    state_ = toKernelState(state);
    secureZero(&state, sizeof state);
}

Keystream::~Keystream() {
    secureZero(&state_, sizeof state_);
    secureZero(&pending_, sizeof pending_);
}

void Keystream::apply(std::span<std::uint32_t> words) {
    std::size_t position = 0;
    while (pendingUsed_ < 4 && position < words.size()) words[position++] ^= pending_[pendingUsed_++];

    std::size_t wholeBlocks = (words.size() - position) / 4;
    xorBlocks_(state_, words.data() + position, wholeBlocks);
    position += 4 * wholeBlocks;

    // A first call with 6 words takes one whole block, then two words of a second; pendingUsed_
    // stays 2 and the next call starts at pending_[2].
    if (position < words.size()) {
        // The kernel XORs into its target, so old words left here would corrupt the keystream.
        pending_ = {};
        xorBlocks_(state_, pending_.data(), 1);
        pendingUsed_ = 0;
        while (position < words.size()) words[position++] ^= pending_[pendingUsed_++];
    }
}

}  // namespace huffcrypt
