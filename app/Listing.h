#pragma once

// What a counts file tells of its pair, for -l.

#include <string>

#include "KeyFile.h"

namespace huffcrypt {

struct Listing {
    std::string text;   // lines of "NAME  VALUE", each ending with a newline
    bool sizesAgree = true;  // false: INPUT was given, and its size is not the one the counts give
};

// The counts file's version and IV, and the encoded size its counts give; with the key, for a
// version 2 file, also the original size, the ratio and the number of distinct byte values (its
// counts decrypted; the tag is not checked, -t does that); without it, the lines that need it say
// why it is missing. With inputPath (not empty; "-": standard input), whether INPUT has the size
// the counts give (input read once is read no further than one byte past it).
// @throws std::system_error or std::runtime_error "PATH: reason" for a counts file or INPUT that
//         cannot be read, a counts file that is not one, and a key that fails its key check.
Listing listPair(const std::string& countsPath, const std::string& inputPath, const EnvironmentLookup& environment);

}  // namespace huffcrypt
