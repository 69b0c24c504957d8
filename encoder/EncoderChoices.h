#pragma once

// What the encoders run where the caller does not leave it to them: the keystream kernel and the
// code writer's loops. Left as they are, the encoders take the fastest this CPU runs; the tests
// and fuzzers pick every kernel and loop in turn. All give the same bytes.

#include "cipher/RabbitKernel.h"

namespace huffcrypt {

struct EncoderChoices {
    const KeystreamKernel* kernel = nullptr;  // null: bestKernel()
    bool fastLoops = true;                    // false: the code writer's plain loops (CodeWriter)
};

}  // namespace huffcrypt
