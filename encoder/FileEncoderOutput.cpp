// FileEncoder's file: part of the reference target (tests), since the library writes no files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "encoder/FileEncoder.h"

namespace huffcrypt {

// Encoding comes before the open, so an exception there leaves an existing file untouched. Once
// opened, the file is emptied, and a later failure leaves it partly written.
void FileEncoder::writeEncoded(const std::string& outputPath, const CipherSettings& settings) const {
    std::vector<std::uint8_t> bytes = encodedBytes(settings);
    int descriptor = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), outputPath);
    // A write may take fewer bytes than asked, so each round resumes at done; with no bytes the
    // loop is skipped.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // errno is saved before close can change it.
            int error = written < 0 ? errno : ENOSPC;
            close(descriptor);
            throw std::system_error(error, std::generic_category(), outputPath);
        }
        done += static_cast<std::size_t>(written);
    }
    if (close(descriptor) != 0) throw std::system_error(errno, std::generic_category(), outputPath);
}

}  // namespace huffcrypt
