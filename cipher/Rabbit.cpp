/*
 * Runs a word-oriented stream cipher on a caller-owned state. encryptWords drives the rest: it
 * clears the state, mixes in the key and optionally the IV, then steps the state once per four
 * words and XORs the output in. The order matters, since setupKey already steps the counters and
 * needs the constants that resetState loads.
 */
#include "cipher/Rabbit.h"

#include <algorithm>

namespace huffcrypt {

namespace {

std::uint32_t join(std::uint32_t high, std::uint32_t low) { return (high << 16) | low; }

std::uint32_t high16(std::uint32_t word) { return word >> 16; }
std::uint32_t low16(std::uint32_t word) { return word & 0xFFFF; }

}  // namespace

// Leaves carry and cOld alone: setupKey zeroes carry, and updateCounters overwrites cOld before
// reading it.
void resetState(RabbitState& state) {
    state.x.fill(0);
    state.c.fill(0);
    state.a = kCounterConstants;
}

void updateCounters(RabbitState& state) {
    state.cOld = state.c;
    state.c[0] = state.c[0] + state.a[0] + state.carry;
    for (int j = 1; j < 8; ++j) {
        // A sum that wrapped is smaller than the old counter: 0xFFFFFFFF + 0x4D34D34D gives
        // 0x4D34D34C, so 1 carries on. Going upwards matters, as c[j - 1] must already be new.
        std::uint32_t carryIn = state.c[j - 1] < state.cOld[j - 1] ? 1 : 0;
        state.c[j] = state.c[j] + state.a[j] + carryIn;
    }
    state.carry = state.c[7] < state.cOld[7] ? 1 : 0;
}

void nextState(RabbitState& state) {
    updateCounters(state);
    std::array<std::uint32_t, 8> g;
    for (int j = 0; j < 8; ++j) g[j] = gFunction(state.x[j], state.c[j]);
    state.x = mixG(g);
}

void setupKey(RabbitState& state, const CipherSettings& settings) {
    const auto& key = settings.key;
    for (int j = 0; j < 8; j += 2) {
        state.x[j] = join(key[(j + 1) % 8], key[j]);
        state.c[j] = join(key[(j + 4) % 8], key[(j + 5) % 8]);
        state.x[j + 1] = join(key[(j + 6) % 8], key[(j + 5) % 8]);
        state.c[j + 1] = join(key[(j + 1) % 8], key[(j + 2) % 8]);
    }
    state.carry = 0;
    for (int i = 0; i < 4; ++i) nextState(state);
    // The counters alone could be stepped backwards to the key; mixing in state words prevents
    // that.
    for (int j = 0; j < 8; ++j) state.c[j] ^= state.x[(j + 4) % 8];
}

void setupIv(RabbitState& state, const CipherSettings& settings) {
    std::uint32_t i0 = settings.iv[0];
    std::uint32_t i2 = settings.iv[1];
    // For iv words 0x11112222 and 0x33334444, i1 is 0x33331111 and i3 is 0x44442222.
    std::uint32_t i1 = join(high16(i2), high16(i0));
    std::uint32_t i3 = join(low16(i2), low16(i0));
    const std::array<std::uint32_t, 4> subVectors = {i0, i1, i2, i3};
    for (int j = 0; j < 8; ++j) state.c[j] ^= subVectors[j % 4];
    for (int i = 0; i < 4; ++i) nextState(state);
}

void encryptWords(RabbitState& state, const CipherSettings& settings, std::span<std::uint32_t> words, bool applyIv) {
    resetState(state);
    setupKey(state, settings);
    if (applyIv) setupIv(state, settings);
    for (std::size_t position = 0; position < words.size(); position += 4) {
        nextState(state);
        std::array<std::uint32_t, 4> block = keystreamBlock(state.x);
        // With six words the second round takes two.
        std::size_t count = std::min<std::size_t>(4, words.size() - position);
        for (std::size_t m = 0; m < count; ++m) words[position + m] ^= block[m];
    }
}

}  // namespace huffcrypt
