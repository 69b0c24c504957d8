#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt {

// The INPUT file, read in passes, in chunks, with memory bounded whatever its size.
//
// What it is decides how, never how its path is spelled. A regular file with a size, or a block
// device, is read again from its start on every pass. Anything else (a pipe, a FIFO, a character
// device, or a file of size 0 that still yields bytes, as in /proc) can be read only once: the
// first pass keeps what it reads, up to kMaxKeptBytes in memory and beyond that in an unnamed
// temporary file (mode 0600) in the spill directory, and later passes read that copy.
//
// Every pass takes a checksum of its bytes (a PassChecksum, so that a pass made in pieces on
// several threads gives the same value), and a change between the passes is found even when it
// keeps the file's size and times.
//
// Failures throw std::system_error or std::runtime_error whose text is "PATH: reason".
class InputFile {
public:
    using ChunkHandler = std::function<void(std::span<const std::uint8_t>)>;

    static constexpr std::size_t kMaxKeptBytes = 16 << 20;

    // Opens the file. A directory is refused. spillDirectory: where a copy of input that can be
    // read only once goes when it outgrows memory.
    InputFile(const std::string& path, std::string spillDirectory);

    // Reads a descriptor that is open already (standard input), from its offset; `name` names it
    // in messages.
    InputFile(int descriptor, std::string name, std::string spillDirectory);
    ~InputFile();

    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // What was opened.
    const struct stat& status() const { return opened_; }

    // For a run that reads the input once: no copy of input read once is kept.
    void readOnlyOnce() { keepsCopy_ = false; }

    // For a run whose later passes must give exactly the bytes its first pass saw, wherever they
    // go next: a file read in place is read once too, and later passes read the copy the first
    // one keeps. @pre no pass yet.
    void readThroughCopy() { readOnce_ = true; }

    // The size of a file read in place when it was opened; 0 for input read only once.
    std::uint64_t size() const { return readOnce_ ? 0 : size_; }

    // One pass: hands every byte of the file to handler, in order, in chunks; with a limit, no
    // more than that many bytes are read, however long the file is (a pipe that never ends).
    // @return the number of bytes.
    std::uint64_t readAll(const ChunkHandler& handler, std::uint64_t limit = UINT64_MAX);

    // Whether the file is a terminal.
    bool isTerminal() const;

    // @throws RunError kInputChanged "PATH: the file changed while it was being read" unless the last
    //         pass gave the bytes of the first (their number and checksum) and a regular file
    //         still has its size, modification and change times (a block device its size).
    void checkUnchanged() const;

    // @throws RunError kInputChanged, as checkUnchanged does.
    [[noreturn]] void failChanged() const;

    // Whether readAt can be used: for input read in place, and for input read once after its
    // first pass (then it reads the copy).
    bool readableAt() const;

    // For a pass on several threads: fills into from byte offset of the input (from its start as
    // readAll gives it) on, short only at the end. Safe to call from several threads at once; it
    // takes no checksum. @pre readableAt().
    // @throws as readAll does.
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> into) const;

    // readAt as the library's passes on threads read.
    ParallelPasses::Reader atOffsets() const {
        return [this](std::uint64_t offset, std::span<std::uint8_t> into) { return readAt(offset, into); };
    }

    // A pass that reads the file in order with readAt, straight into the memory of whoever
    // reads: pass is handed a reader (from offset 0 on, each read where the one before ended;
    // std::logic_error otherwise), whose bytes are then handed to seen. Its bytes and their
    // checksum are recorded as those of readAll. @pre readableAt(). @return the bytes.
    std::uint64_t passInOrder(const std::function<void(const ParallelPasses::Reader&)>& pass, const ChunkHandler& seen);

    // Runs step, and reports the change the library finds (Error kInputChanged, which names no
    // file) as this file's, as failChanged.
    template <typename Step>
    auto namingChanges(const Step& step) const -> decltype(step()) {
        try {
            return step();
        } catch (const Error& failure) {
            if (failure.status() != Status::kInputChanged) throw;
            failChanged();
        }
    }

    // Runs a pass made on threads with atOffsets(), and records its bytes and their
    // PassChecksum, which checkUnchanged compares like those of readAll. @return the bytes.
    // @throws as namingChanges.
    std::uint64_t passOnThreads(const std::function<PassResult()>& pass) {
        PassResult done = namingChanges(pass);
        passes_.push_back({done.bytes, done.checksum});
        return done.bytes;
    }

private:
    struct Pass {
        std::uint64_t bytes = 0;
        std::uint64_t checksum = 0;
    };

    void setUp();
    [[noreturn]] void fail(int error) const;
    [[noreturn]] void failSpill(int error) const;
    std::size_t readSome(int descriptor, std::uint8_t* into, std::size_t size, std::uint64_t offset, bool seekable) const;
    std::uint64_t readDescriptor(int descriptor, bool seekable, std::uint64_t start, const ChunkHandler& handler,
                                 std::uint64_t limit);
    std::uint64_t currentSize() const;
    void keep(std::span<const std::uint8_t> bytes);
    void openSpill();

    std::string path_;
    std::string spillDirectory_;
    int descriptor_ = -1;
    struct stat opened_ {};
    std::uint64_t start_ = 0;  // where a file read in place starts
    std::uint64_t size_ = 0;   // its length from there
    bool readOnce_ = false;
    bool keepsCopy_ = true;
    std::vector<std::uint8_t> chunk_;
    std::vector<Pass> passes_;
    std::vector<std::uint8_t> kept_;  // input read once, while it fits in memory
    int spill_ = -1;                  // input read once, once it no longer fits
};

}  // namespace huffcrypt
