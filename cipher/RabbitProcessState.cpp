// The process-wide state and settings, and the operations on them: the reference form of the
// cipher, with no state argument. Not part of the library, which keeps no process-wide state:
// the reference target (tests) links it.

#include "cipher/Rabbit.h"

namespace huffcrypt {

RabbitState& rabbitState() {
    static RabbitState state;
    return state;
}

CipherSettings& cipherSettings() {
    static CipherSettings settings;
    return settings;
}

void resetState() { resetState(rabbitState()); }
void updateCounters() { updateCounters(rabbitState()); }
void nextState() { nextState(rabbitState()); }
void setupKey() { setupKey(rabbitState(), cipherSettings()); }
void setupIv() { setupIv(rabbitState(), cipherSettings()); }

void encryptWords(WordSequence& words, bool applyIv) { encryptWords(rabbitState(), cipherSettings(), words, applyIv); }

}  // namespace huffcrypt
