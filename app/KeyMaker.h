#pragma once

// New keys and IVs, drawn from the kernel's random source (getrandom).

#include <string>

namespace huffcrypt {

// Writes a new key file at path: 8 random key words below 0x10000 (so the key is exactly RFC
// 4503's 128-bit key) and 2 random IV words, in the form loadCipherSettings reads. Directories
// on the way that do not exist are created with mode 0700; the file is created with O_EXCL and
// mode 0600, so an existing file is never overwritten, and is on the disk when this returns.
// @throws std::system_error or std::runtime_error "key file PATH: reason".
void writeNewKeyFile(const std::string& path);

// Two random IV words, 8 hex digits each, as HUFFCRYPT_IV and the key file's iv line take them.
std::string newIvText();

}  // namespace huffcrypt
