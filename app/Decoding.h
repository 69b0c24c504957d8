#pragma once

// One decoding run: the output of an encoding run and its counts file back to the original bytes.

#include <string>

#include "Encoding.h"

namespace huffcrypt {

// Decrypts INPUT with the key the environment names, decodes its bits with the code rebuilt from
// the counts file and makes OUTPUT the decoded bytes, after checking all it can. A version 2
// counts file (CountsFileV2.h): its key check, then its tag over it and INPUT as INPUT is, and
// only then its counts, decrypted, and the IV it names. A version 1 file, which has no tag, only
// with options.unauthenticated, and the settings' IV. Then: INPUT's length is that of the
// counts' code bits in whole words, the bits after the last code are 0, and the decoded bytes
// have the counts of the file. "-" as INPUT or OUTPUT is standard input or output; an empty
// outputPath tests the pair and writes nothing. Uses options.progress, options.durable and
// options.unauthenticated.
// @return whether the bytes went to the open standard output.
// @throws std::system_error or std::runtime_error with the text "PATH: reason"; OUTPUT is then as
//         it was. A failure of a kind the library names (a malformed counts file, a wrong key,
//         a failed tag, a wrong length, corrupt codes, INPUT changed, a version 1 file refused)
//         is a RunError (RunError.h) with that Status.
bool decodeFile(const std::string& inputPath, const std::string& outputPath, const std::string& countsPath,
                const EnvironmentLookup& environment, const EncodeOptions& options = {});

}  // namespace huffcrypt
