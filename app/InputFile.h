#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace huffcrypt {

// The INPUT file, read in passes. A regular file is read from its start on every pass, a chunk
// at a time, so memory stays bounded whatever its size. Anything else (a pipe, a FIFO, a
// terminal) can be read only once: its bytes are kept in memory, one byte per input byte, and
// every pass walks them.
//
// Failures throw std::system_error whose text is "PATH: reason".
class InputFile {
public:
    using ChunkHandler = std::function<void(std::span<const std::uint8_t>)>;

    // Opens the file. A directory is refused.
    explicit InputFile(const std::string& path);
    ~InputFile();

    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The size of a regular file when it was opened; 0 for anything else.
    std::uint64_t size() const { return regular_ ? static_cast<std::uint64_t>(opened_.st_size) : 0; }

    // Hands every byte of the file to handler, in order, in chunks. @return the byte count.
    std::uint64_t readAll(const ChunkHandler& handler);

    // @throws std::runtime_error when a regular file's size or modification time is no longer
    //         the one it had when it was opened.
    void checkUnchanged() const;

    // @throws std::runtime_error "PATH: the file changed while it was being read".
    [[noreturn]] void failChanged() const;

private:
    [[noreturn]] void fail(int error) const;
    std::size_t readSome(std::uint8_t* into, std::size_t size, std::uint64_t offset) const;
    void slurp();

    std::string path_;
    int descriptor_ = -1;
    struct stat opened_ {};
    bool regular_ = false;
    bool slurped_ = false;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace huffcrypt
