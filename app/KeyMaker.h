#pragma once

// New keys and IVs, drawn from the kernel's random source (getrandom).

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>

namespace huffcrypt {

// Writes a new key file at path: 8 random key words below 0x10000 (so the key is exactly RFC
// 4503's 128-bit key), in the form loadCipherSettings reads, and no IV. Directories
// on the way that do not exist are created with mode 0700; the file, mode 0600 whatever the
// umask, is written without a name and linked into place only when it is complete and on the
// disk (the directory synced after), so an existing file is never overwritten and a run that
// fails or is killed leaves no partial key file.
// @return what was made, for removeNewKeyFile.
// @throws std::system_error or std::runtime_error "key file PATH: reason".
struct stat writeNewKeyFile(const std::string& path);

// Removes the key file writeNewKeyFile made, if path still leads to it: for a run that could not
// tell the user where it is.
void removeNewKeyFile(const std::string& path, const struct stat& made);

// Two random IV words, 8 hex digits each, as HUFFCRYPT_IV and the key file's iv line take them.
std::string newIvText();

}  // namespace huffcrypt
