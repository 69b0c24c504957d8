#pragma once

// A path split at its last slash, as a file is found in its directory.

#include <string>

namespace huffcrypt {

// The directory part: "." for a bare name, "/" for a name in the root.
inline std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The last name, after the last slash (empty when the path ends with one).
inline std::string lastNameOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace huffcrypt
