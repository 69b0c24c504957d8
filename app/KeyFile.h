#pragma once

// The cipher settings: a key file, and optionally an IV from the environment.
//
// The key file is HUFFCRYPT_KEY_FILE, else $XDG_CONFIG_HOME/huffcrypt/key, else
// $HOME/.config/huffcrypt/key (XDG_CONFIG_HOME and HOME only when they are absolute paths). It must be a regular file owned by the running
// user or root, without permission bits for group or others. Its lines:
//
//     # a comment; blank lines are ignored
//     key = 0x0000c3ac dc51 62f1 3bfc 36fe 2e3d 1329 9128
//     iv  = c1267e59, c373f575
//
// exactly one key line of 8 words (key[0] first) and at most one iv line of 2 words (iv[0]
// first), each word 1 to 8 hex digits with an optional 0x, separated by spaces or commas.
// HUFFCRYPT_IV, in the same two-word form, replaces the file's IV. A run that writes a counts
// file draws a fresh IV for every file and needs neither; a key from --new-key has no iv line.
//
// Errors name the file ("key file PATH") and line and what is wrong, with the form expected;
// they never quote any text of the file or of HUFFCRYPT_IV.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "huffcrypt/types.hpp"

namespace huffcrypt {

// Gives the value of an environment variable, or null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

struct KeyFileContents {
    CipherSettings settings;
    bool hasIv = false;
};

// Words separated by spaces, tabs or commas, each 1 to 8 hex digits with an optional 0x.
// @return true when text holds exactly words.size() such words, which are then stored.
bool parseWords(std::string_view text, std::span<std::uint32_t> words);

// @throws std::runtime_error "NAME: line N: reason", NAME being how messages name the file.
KeyFileContents parseKeyFile(std::string_view text, const std::string& fileName);

// The path of the key file the environment names.
// @throws std::runtime_error when HUFFCRYPT_KEY_FILE is not set and neither XDG_CONFIG_HOME nor
//         HOME is an absolute path.
std::string keyFilePath(const EnvironmentLookup& environment);

// The key file a run read its key from: its path as the environment gave it, and what it is, so
// that no file the run writes is the key file, whatever its path's spelling.
struct KeyFileInUse {
    std::string path;
    struct stat status {};
};

// The message of a run that needs the settings' IV where there is none.
inline constexpr const char* kNoIvMessage = "no IV: give --counts FILE to record a fresh one, or set HUFFCRYPT_IV";

// Reads and checks the key file, then applies HUFFCRYPT_IV. inUse, when given, is told which file
// that was. hasIv, when given, is told whether the settings name an IV, and a missing one is no
// error (the IV words are then 0); without it a missing IV throws kNoIvMessage.
// @throws std::system_error or std::runtime_error, whose text starts with the file's path or
//         with HUFFCRYPT_IV.
CipherSettings loadCipherSettings(const EnvironmentLookup& environment, KeyFileInUse* inUse = nullptr,
                                  bool* hasIv = nullptr);

// Why a counts file's key check fails under the key of key file keyPath. The salt and the key
// check are the file's own: either changed reads as another key.
std::string wrongKeyReason(const std::string& keyPath);

}  // namespace huffcrypt
