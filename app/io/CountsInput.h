#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace huffcrypt {

// Reads the counts file at path ("-": standard input), of either version, a regular file or a
// pipe of at most a few KiB; messages name it countsFileName(path). check, when given, sees what
// was opened before anything is read, and may throw to refuse it.
// @throws std::system_error or std::runtime_error.
std::string readCountsText(const std::string& path, const std::function<void(const struct stat&)>& check = {});

// "counts file PATH", or "counts file on standard input" for "-".
std::string countsFileName(const std::string& path);

}  // namespace huffcrypt
