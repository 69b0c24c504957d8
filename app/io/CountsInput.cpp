#include "io/CountsInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "huffcrypt/huffcrypt.hpp"
#include "io/SmallFile.h"

namespace huffcrypt {

std::string countsFileName(const std::string& path) {
    return path == "-" ? "counts file on standard input" : "counts file " + path;
}

std::string readCountsText(const std::string& path, const std::function<void(const struct stat&)>& check) {
    std::string name = countsFileName(path);
    // A pipe is read as it comes; a FIFO by name waits for its writer, as any reader of one does.
    int descriptor = path == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), name);
    SmallFile file(descriptor, name, SmallFile::Kinds::kAnyStream);
    if (check) check(file.status());
    return file.readAll(CountsFile::kMaxBytes, "counts file", false);
}

}  // namespace huffcrypt
