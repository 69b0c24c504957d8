#pragma once

// strace, which the fault tests run the tool under to see and fail its system calls.

#include <unistd.h>

#include "support/ToolRunner.h"

namespace huffcrypt::testing {

inline constexpr const char* kStrace = "/usr/bin/strace";

inline bool haveStrace() { return access(kStrace, X_OK) == 0; }

}  // namespace huffcrypt::testing

#define REQUIRE_STRACE() \
    if (!::huffcrypt::testing::haveStrace()) HUFFCRYPT_SKIP_UNLESS_CI("strace is not installed")
