/*
 * Serves an input in repeated passes and records each finished pass's length and checksum, so that
 * the first and last can be compared. Once the descriptor is open, setUp decides from its fstat
 * whether later passes go back to it or to a copy, and readAll and readAt both follow that choice.
 * For input read once, the first readAll feeds keep, which fills a vector and moves to a spill
 * descriptor when that is full. Passes share one chunk buffer and must follow each other, whereas
 * readAt fills only its caller's memory.
 */
#include "io/InputFile.h"

#include <fcntl.h>
#include <sys/types.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "RunError.h"
#include "io/TerminatingSignals.h"
#include "io/WriteAll.h"

namespace huffcrypt {

namespace {

// Sizes and offsets of files over 2 GiB, and times after 2038, on 32-bit machines too (the build
// asks for 64-bit ones; a build without them would stop at a large input with EOVERFLOW).
static_assert(sizeof(off_t) == 8, "files need 64-bit offsets: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "file times need 64 bits: build with _TIME_BITS=64");

// Small enough that a chunk stays in the core's own cache next to the encoder's pair table and
// output buffer (64 KiB measured 5-10% faster on text than 256 KiB in bench/compare.sh); the calls cost little.
constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

InputFile::InputFile(const std::string& path, std::string spillDirectory)
    : path_(path), spillDirectory_(std::move(spillDirectory)) {
    descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor_ < 0) fail(errno);
    setUp();
}

InputFile::InputFile(int descriptor, std::string name, std::string spillDirectory)
    : path_(std::move(name)), spillDirectory_(std::move(spillDirectory)) {
    // A duplicate, so that the destructor closes this one and the caller's stays open. Both share
    // one file offset, so a plain read here also moves the caller's.
    descriptor_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (descriptor_ < 0) fail(errno);
    // A file read in place is read from where the descriptor stands, as a read(2) would.
    off_t offset = lseek(descriptor_, 0, SEEK_CUR);
    // A pipe cannot seek: lseek gives -1, and the start stays 0.
    start_ = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
    setUp();
}

// Runs inside the constructors, where a throw means no destructor call, so the failures here close
// the descriptor themselves.
void InputFile::setUp() {
    if (fstat(descriptor_, &opened_) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        close(descriptor_);
        descriptor_ = -1;
        fail(error);
    }
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(opened_.st_mode)) {
        close(descriptor_);
        descriptor_ = -1;
        fail(EISDIR);
    }
    std::uint64_t end = 0;
    if (S_ISBLK(opened_.st_mode)) {
        end = currentSize();
    } else if (S_ISREG(opened_.st_mode)) {
        end = static_cast<std::uint64_t>(opened_.st_size);
    }
    // From offset 100 in a file of 1000 bytes, 900 are left; an offset at or past the end gives 0
    // instead of wrapping round to a huge unsigned size.
    size_ = end > start_ ? end - start_ : 0;
    // A regular file of size 0 may still yield bytes (/proc, /sys), made anew on every read.
    readOnce_ = !S_ISBLK(opened_.st_mode) && !(S_ISREG(opened_.st_mode) && size_ > 0);
    // Read ahead further, for a file longer than one read.
    if (!readOnce_ && size_ > kChunkSize) posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A regular file shorter than a chunk is read whole at once into a buffer of its size (and
    // the read that finds its end): no 64 KiB to clear for a small file.
    chunk_.resize(S_ISREG(opened_.st_mode) && size_ > 0 && size_ < kChunkSize
                      ? std::max<std::size_t>(static_cast<std::size_t>(size_) + 1, 4096)
                      : kChunkSize);
}

InputFile::~InputFile() {
    if (descriptor_ >= 0) close(descriptor_);
    if (spill_ >= 0) close(spill_);
}

void InputFile::fail(int error) const { throw std::system_error(error, std::generic_category(), path_); }

void InputFile::failSpill(int error) const {
    throw std::system_error(error, std::generic_category(), "TMPDIR " + spillDirectory_ + ": cannot keep a copy of " + path_);
}

void InputFile::failChanged() const {
    throw RunError(Status::kInputChanged, path_ + ": the file changed while it was being read");
}

std::uint64_t InputFile::currentSize() const {
    off_t end = lseek(descriptor_, 0, SEEK_END);
    if (end < 0) fail(errno);
    return static_cast<std::uint64_t>(end);
}

std::size_t InputFile::readSome(int descriptor, std::uint8_t* into, std::size_t size, std::uint64_t offset,
                                bool seekable) const {
    while (true) {
        // pread leaves the shared file offset alone, which lets several threads read one
        // descriptor; a pipe has no offsets and needs read. Either may return fewer bytes than
        // asked, and 0 means the end.
        ssize_t count = seekable ? pread(descriptor, into, size, static_cast<off_t>(offset)) : read(descriptor, into, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno == EINTR) continue;
        if (descriptor == spill_) failSpill(errno);
        fail(errno);
    }
}

std::uint64_t InputFile::readDescriptor(int descriptor, bool seekable, std::uint64_t start, const ChunkHandler& handler,
                                        std::uint64_t limit) {
    // Settled before the loop: only the first pass fills the copy, since a later one would append
    // the same bytes again.
    bool keeping = readOnce_ && passes_.empty() && keepsCopy_;
    PassChecksum checksum;
    std::uint64_t length = 0;
    while (length < limit) {
        // With a limit of 100000 and a chunk of 65536, the second read asks for at most 34464
        // bytes, so nothing past the limit is taken from a pipe.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), limit - length));
        std::size_t count = readSome(descriptor, chunk_.data(), want, start + length, seekable);
        if (count == 0) break;
        std::span<const std::uint8_t> bytes(chunk_.data(), count);
        checksum.add(bytes);
        handler(bytes);
        if (keeping) keep(bytes);
        length += count;
    }
    // Reached only when the pass ran to its end; one that throws leaves no record.
    passes_.push_back({length, checksum.value()});
    return length;
}

std::uint64_t InputFile::readAll(const ChunkHandler& handler, std::uint64_t limit) {
    if (!readOnce_) return readDescriptor(descriptor_, true, start_, handler, limit);
    if (passes_.empty()) return readDescriptor(descriptor_, false, 0, handler, limit);
    if (spill_ >= 0) return readDescriptor(spill_, true, 0, handler, limit);
    PassChecksum checksum;
    std::span<const std::uint8_t> rest(kept_);
    rest = rest.first(static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), limit)));
    while (!rest.empty()) {
        std::span<const std::uint8_t> bytes = rest.first(std::min(rest.size(), kChunkSize));
        checksum.add(bytes);
        handler(bytes);
        rest = rest.subspan(bytes.size());
    }
    // Worked out anew, because the loop has used up rest.
    std::uint64_t length = std::min<std::uint64_t>(kept_.size(), limit);
    passes_.push_back({length, checksum.value()});
    return length;
}

bool InputFile::isTerminal() const { return isatty(descriptor_) == 1; }

bool InputFile::readableAt() const { return !readOnce_ || !passes_.empty(); }

std::uint64_t InputFile::passInOrder(const std::function<void(const ParallelPasses::Reader&)>& pass,
                                     const ChunkHandler& seen) {
    PassChecksum checksum;
    std::uint64_t length = 0;
    pass([&](std::uint64_t offset, std::span<std::uint8_t> into) {
        // The checksum is taken in the order of the reads, so a gap or a repeat would make it
        // differ from that of a readAll over the same bytes.
        if (offset != length) throw std::logic_error("InputFile::passInOrder: a read not where the one before ended");
        std::size_t got = readAt(offset, into);
        checksum.add(into.first(got));
        seen(into.first(got));
        length += got;
        return got;
    });
    passes_.push_back({length, checksum.value()});
    return length;
}

std::size_t InputFile::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (!readOnce_ || spill_ >= 0) {
        int descriptor = readOnce_ ? spill_ : descriptor_;
        // The copy begins with the first byte that was read, so its offsets start at 0 whatever
        // start_ is.
        std::uint64_t start = readOnce_ ? 0 : start_;
        std::size_t filled = 0;
        while (filled < into.size()) {
            // Asks again after a short read, so that a short result tells the caller the input has
            // ended.
            std::size_t count = readSome(descriptor, into.data() + filled, into.size() - filled, start + offset + filled, true);
            if (count == 0) break;
            filled += count;
        }
        return filled;
    }
    // Also keeps the subtraction below from wrapping. With 1000 bytes kept, offset 900 and room
    // for 300, 100 are copied.
    if (offset >= kept_.size()) return 0;
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), kept_.size() - offset));
    std::copy_n(kept_.begin() + static_cast<std::ptrdiff_t>(offset), count, into.begin());
    return count;
}

void InputFile::keep(std::span<const std::uint8_t> bytes) {
    if (spill_ < 0 && kept_.size() + bytes.size() <= kMaxKeptBytes) {
        if (kept_.capacity() < kept_.size() + bytes.size()) {
            // Doubles, but not past the bound: from a capacity of 12 MiB it grows to 16, not 24.
            // The sum was checked above, so the cap still leaves room for these bytes.
            kept_.reserve(std::min(std::max(2 * kept_.capacity(), kept_.size() + bytes.size()), kMaxKeptBytes));
        }
        kept_.insert(kept_.end(), bytes.begin(), bytes.end());
        return;
    }
    if (spill_ < 0) {
        // The order matters: with spill_ set, the nested keep goes straight to the write below, so
        // the older bytes land in the file before the new ones. The swap then gives the vector's
        // memory back, which clear would not.
        openSpill();
        keep(kept_);
        std::vector<std::uint8_t>().swap(kept_);
    }
    if (int error = writeAll(spill_, bytes.data(), bytes.size()); error != 0) failSpill(error);
}

void InputFile::openSpill() {
    spill_ = open(spillDirectory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spill_ >= 0) return;
    // A file system without unnamed files: a named one, removed at once.
    if (errno != EOPNOTSUPP && errno != EISDIR) failSpill(errno);
    std::string pattern = spillDirectory_ + "/.huffcrypt-XXXXXX";
    // Held from creation to unlink, so that a terminating signal in between cannot leave the named
    // file behind.
    TerminatingSignalsBlocked blocked;
    // Replaces the X's in pattern with the name it chose, which the unlink below relies on.
    spill_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (spill_ < 0) failSpill(errno);
    unlink(pattern.c_str());
}

void InputFile::checkUnchanged() const {
    // After a single pass there is nothing to compare, and only the checks on the file's status
    // below apply.
    if (passes_.size() >= 2) {
        const Pass& first = passes_.front();
        const Pass& last = passes_.back();
        if (last.bytes != first.bytes || last.checksum != first.checksum) failChanged();
    }
    if (S_ISREG(opened_.st_mode) && !readOnce_) {
        struct stat now {};
        if (fstat(descriptor_, &now) != 0) fail(errno);
        auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
        // The change time is compared too, because a program can set the modification time back,
        // but doing so updates the change time.
        if (now.st_size != opened_.st_size || !same(now.st_mtim, opened_.st_mtim) || !same(now.st_ctim, opened_.st_ctim)) {
            failChanged();
        }
    } else if (S_ISBLK(opened_.st_mode) && currentSize() != size_) {
        failChanged();
    }
}

}  // namespace huffcrypt
