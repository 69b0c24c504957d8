#pragma once

#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace huffcrypt::testing {

// Whether `path` is on a tmpfs (where the tool sets no room aside for OUTPUT).
inline bool onTmpfs(const std::string& path) {
    struct statfs filesystem {};
    return statfs(path.c_str(), &filesystem) == 0 && filesystem.f_type == 0x01021994;  // TMPFS_MAGIC
}

// A fresh directory under `base`, by default $TMPDIR (or /tmp), removed with everything in it at
// the end.
class TempDirectory {
public:
    explicit TempDirectory(std::string base = "") {
        if (base.empty()) {
            const char* temporary = std::getenv("TMPDIR");
            base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
        }
        std::string pattern = base + "/huffcrypt-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace huffcrypt::testing
