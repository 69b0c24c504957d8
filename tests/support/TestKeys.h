#pragma once

#include "huffcrypt/types.hpp"

namespace huffcrypt::testing {

// The key file most command-line tests write, and the settings it gives.
inline const char* const kKeyFile = "key = 1 2 3 4 5 6 7 8\niv = 9 a\n";
inline const CipherSettings kSettings = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}};

// What an existing OUTPUT holds before a run that must leave it as it was.
inline const char* const kPrecious = "precious old output\n";

}  // namespace huffcrypt::testing
