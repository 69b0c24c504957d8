#pragma once

// What a file in a sandbox is, to tell that a failed run left it as it was, and the counts file's
// text for some bytes, computed as the README describes it.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "huffcrypt/types.hpp"
#include "support/ToolRunner.h"

namespace huffcrypt::testing {

struct FileState {
    std::string content;
    ino_t inode = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
};

inline FileState stateOf(const Sandbox& sandbox, const std::string& name) {
    struct stat status = sandbox.statusOf(name);
    return {sandbox.read(name), status.st_ino, status.st_mode};
}

inline std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// "huffcrypt-counts 1", then a line "HH COUNT" for each byte value that occurs, in increasing order.
inline std::string countsTextOf(const std::string& bytes) {
    ByteCounts counts{};
    for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
    std::string text = "huffcrypt-counts 1\n";
    for (std::size_t value = 0; value < counts.size(); ++value) {
        if (counts[value] == 0) continue;
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02zx", value);
        text += std::string(hex) + " " + std::to_string(counts[value]) + "\n";
    }
    return text;
}

}  // namespace huffcrypt::testing
