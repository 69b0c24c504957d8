#include "encoder/ParallelEncoder.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ByteChecksum.h"
#include "common/ThreadPool.h"
#include "encoder/ByteHistogram.h"
#include "encoder/ParallelEncodingPass.h"
#include "encoder/ThreadsRoom.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {

namespace {

using threads::Failure;
using threads::Workers;

// Takes pieces in order across threads, and remembers the first piece that came out short: the
// input ends there, and a piece after it that still gives bytes means the input grew.
class PieceCounter {
public:
    std::uint64_t next() { return next_.fetch_add(1); }
    void ended(std::uint64_t index) {
        std::uint64_t seen = end_.load();
        while (index < seen && !end_.compare_exchange_weak(seen, index)) {
        }
    }
    bool beyondEnd(std::uint64_t index) const { return index > end_.load(); }
    // A piece gave bytes. Once every piece is done, one past the short piece that gave bytes is a
    // change of the input, whichever of the two was noted first.
    void gaveBytes(std::uint64_t index) {
        std::uint64_t seen = lastWithBytes_.load();
        while ((seen == kNone || index > seen) && !lastWithBytes_.compare_exchange_weak(seen, index)) {
        }
    }
    bool bytesBeyondEnd() const {
        std::uint64_t last = lastWithBytes_.load();
        return last != kNone && last > end_.load();
    }

private:
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> end_{kNone};
    std::atomic<std::uint64_t> lastWithBytes_{kNone};
};

// What the threads of a first pass share: their buffers, the first failure, the bytes done, and
// the pass's totals.
struct PassThreads {
    PassThreads(unsigned count, std::size_t partBytes) : threads(count), room(count, partBytes) {}

    // Adds a thread's share of the pass (under the lock).
    void add(const ParallelPass& mine) {
        std::lock_guard lock(mutex);
        pass.bytes += mine.bytes;
        pass.checksum += mine.checksum;
    }

    // Runs work(thread, betweenPieces) on every thread, the calling thread the last, which
    // reports the bytes done on all of them to progress between its pieces and, once every
    // thread is done, the rest. @throws the first failure of any.
    template <typename Work>
    void run(threads::Pool& pool, const ParallelEncoder::Progress& progress, const Work& work) {
        std::uint64_t reported = 0;
        auto report = [&] {
            std::uint64_t now = bytesDone.load();
            progress(now - reported);
            reported = now;
        };
        {
            Workers helpers(pool, threads - 1, failure, [&](unsigned index) { work(index, [] {}); });
            try {
                work(threads - 1, report);
            } catch (...) {
                failure.record(std::current_exception());
            }
        }
        failure.rethrow();
        report();
    }

    unsigned threads;
    ThreadsRoom room;
    Failure failure;
    std::mutex mutex;
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<bool> changed{false};  // the input is not what the pass expected
    ParallelPass pass;
};

}  // namespace

ParallelEncoder::ParallelEncoder(unsigned threads, const Tuning& tuning)
    : threads_(std::clamp(threads, 1U, kMaxThreads)), tuning_(tuning),
      pieceBytes_(tuning.pieceBytes != 0 ? tuning.pieceBytes : PieceChecksum::kBytes),
      partBytes_(std::min(pieceBytes_, kPartBytes)), pool_(std::make_unique<threads::Pool>()) {}

ParallelEncoder::~ParallelEncoder() = default;

unsigned ParallelEncoder::threadsFor(unsigned n) {
    if (n == 0) {
        cpu_set_t set;
        n = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    }
    return std::clamp(n, 1U, kMaxThreads);
}

unsigned ParallelEncoder::threadsForInput(unsigned threads, std::uint64_t size) {
    if (size == 0) return threads;
    std::uint64_t pieces = (size - 1) / PieceChecksum::kBytes + 1;
    return static_cast<unsigned>(std::min<std::uint64_t>(threads, pieces));
}

ParallelPass ParallelEncoder::count(const Reader& read, ByteCounts& counts,
                                    const Progress& progress) {
    PieceCounter pieces;
    PassThreads shared(threads_, partBytes_);
    // Thread `thread` counts pieces until none is left; the calling thread reports the progress
    // between its own.
    auto countPieces = [&](unsigned thread, const std::function<void()>& betweenPieces) {
        ByteHistogram histogram;
        std::span<std::uint8_t> buffer(shared.room.part(thread), partBytes_);
        ParallelPass mine;
        while (!shared.failure.stopped()) {
            std::uint64_t index = pieces.next();
            if (pieces.beyondEnd(index)) break;
            ByteChecksum checksum;
            std::size_t count = readPieceInParts(read, index, pieceBytes_, buffer, [&](std::span<const std::uint8_t> bytes) {
                histogram.add(bytes);
                checksum.add(bytes);
            });
            if (count < pieceBytes_) pieces.ended(index);
            if (count == 0) break;
            pieces.gaveBytes(index);
            if (pieces.beyondEnd(index)) shared.changed = true;
            mine.checksum += PieceChecksum::term(index, checksum.value());
            mine.bytes += count;
            shared.bytesDone += count;
            betweenPieces();
        }
        ByteCounts mineCounts = histogram.counts();
        {
            std::lock_guard lock(shared.mutex);
            for (std::size_t value = 0; value < 256; ++value) counts[value] += mineCounts[value];
        }
        shared.add(mine);
    };
    shared.run(*pool_, progress, countPieces);
    if (shared.changed || pieces.bytesBeyondEnd()) throw InputChanged();
    return shared.pass;
}

ParallelPass ParallelEncoder::tag(const Reader& read, std::uint64_t size, Poly1305Key key, Poly1305Partial& wholeBlocks,
                                  std::vector<std::uint8_t>& tail, const Progress& progress) {
    if (pieceBytes_ % kPoly1305BlockSize != 0) throw std::logic_error("ParallelEncoder::tag: pieces of part blocks");
    PassThreads shared(threads_, partBytes_);
    const std::uint64_t pieceCount = (size + pieceBytes_ - 1) / pieceBytes_;
    const std::uint64_t blocksEnd = size / kPoly1305BlockSize * kPoly1305BlockSize;
    // Thread t's run: the pieces from pieceCount t / threads_ to pieceCount (t + 1) / threads_; the
    // runs' values, in order, join into the whole.
    std::vector<Poly1305Partial> runs(threads_);
    auto tagRun = [&](unsigned thread, const std::function<void()>& betweenPieces) {
        std::span<std::uint8_t> buffer(shared.room.part(thread), partBytes_);
        Poly1305 mac(key);
        ParallelPass mine;
        const std::uint64_t end = pieceCount * (thread + 1) / threads_;
        for (std::uint64_t index = pieceCount * thread / threads_; index < end && !shared.failure.stopped(); ++index) {
            const std::uint64_t start = index * pieceBytes_;
            std::uint64_t offset = start;
            ByteChecksum checksum;
            std::size_t count = readPieceInParts(read, index, pieceBytes_, buffer, [&](std::span<const std::uint8_t> bytes) {
                checksum.add(bytes);
                std::size_t blocks = static_cast<std::size_t>(
                    std::min<std::uint64_t>(bytes.size(), blocksEnd - std::min(offset, blocksEnd)));
                mac.update(bytes.first(blocks));
                // Only the last piece, the calling thread's, reaches past the whole blocks.
                tail.insert(tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(blocks), bytes.end());
                offset += bytes.size();
            });
            // A piece gives its share of `size` exactly: the last may be short, none longer.
            if (count != std::min<std::uint64_t>(pieceBytes_, size - start)) shared.changed = true;
            mine.checksum += PieceChecksum::term(index, checksum.value());
            mine.bytes += count;
            shared.bytesDone += count;
            betweenPieces();
        }
        runs[thread] = mac.partial();
        shared.add(mine);
    };
    shared.run(*pool_, progress, tagRun);
    // A file that grew since its size was taken gives a byte at that size.
    std::uint8_t past = 0;
    if (shared.changed || tail.size() != size - blocksEnd || read(size, std::span(&past, 1)) != 0) throw InputChanged();
    Poly1305Pieces pieces(key);
    wholeBlocks = Poly1305Partial{};
    for (const Poly1305Partial& run : runs) wholeBlocks = pieces.join(wholeBlocks, run);
    return shared.pass;
}

ParallelPass ParallelEncoder::encode(const Reader& read, const CodeTables& tables, const CipherSettings& settings,
                                     const ByteSink& sink, const Progress& progress, const ByteSink& observer) {
    ParallelEncodingPass pass(read, tables, settings, sink, progress, observer, threads_, tuning_, pieceBytes_,
                              partBytes_);
    return pass.run(*pool_);
}

}  // namespace huffcrypt
