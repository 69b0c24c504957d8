#include "encoder/ParallelEncoder.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encoder/ByteHistogram.h"
#include "encoder/CodeWriter.h"
#include "common/ThreadPool.h"
#include "encoder/WordEncryption.h"
#include "common/ByteChecksum.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {

namespace {

using threads::Failure;
using threads::Workers;

[[noreturn]] void failChanged() { throw ParallelEncoder::InputChanged(); }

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

// Copies the stream bytes of a piece, encoded from a byte boundary (src: byteCount bytes, then 8
// zero bytes), to dst moved `shift` bits (0 to 7) later, the bits before them 0. Writes at most
// byteCount + 16 bytes; those after the moved bits are 0 up to byteCount + 8 at least.
void copyShifted(const std::uint8_t* src, std::size_t byteCount, std::uint32_t shift, std::uint8_t* dst) {
    if (shift == 0) {
        std::memcpy(dst, src, byteCount + 8);
        return;
    }
#if defined(__SSE2__)
    // The stream's bits run from the top of each byte down, so moved byte k is the low bits of
    // byte k - 1 above the top bits of byte k: 16 bytes at a time, each 16-bit shift masked to
    // its bytes. The loop of 64-bit words below, whose shifts by a count in a register are
    // several operations each on x86, ran at a third of this speed on a piece in the cache, and
    // the encoding thread's own code around it, in a profile of 100 MiB of text on two threads,
    // went from 5% of the samples to 2.5% with this.
    const unsigned back = 8 - shift;
    const __m128i right = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m128i left = _mm_cvtsi32_si128(static_cast<int>(back));
    const __m128i keptHere = _mm_set1_epi8(static_cast<char>(0xFF >> shift));
    const __m128i keptBefore = _mm_set1_epi8(static_cast<char>(0xFF << back));
    const std::size_t end = byteCount + 8;
    dst[0] = static_cast<std::uint8_t>(src[0] >> shift);
    std::size_t at = 1;
    for (; at + 16 <= end; at += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at - 1));
        __m128i moved = _mm_or_si128(_mm_and_si128(_mm_srl_epi16(here, right), keptHere),
                                     _mm_and_si128(_mm_sll_epi16(before, left), keptBefore));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), moved);
    }
    for (; at < end; ++at) dst[at] = static_cast<std::uint8_t>(src[at] >> shift | src[at - 1] << back);
#else
    auto load = [](const std::uint8_t* at) {
        std::uint64_t value;
        std::memcpy(&value, at, 8);
        return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
    };
    auto store = [](std::uint8_t* at, std::uint64_t value) {
        if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
        std::memcpy(at, &value, 8);
    };
    std::uint64_t carry = 0;  // the bits of the word before that move into this one
    std::size_t at = 0;
    for (; at < byteCount; at += 8) {
        std::uint64_t word = load(src + at);
        store(dst + at, word >> shift | carry << (64 - shift));
        carry = word;
    }
    store(dst + at, carry << (64 - shift));
#endif
}

// The part of a piece a pass reads at once: it fits the core's own cache beside the histogram's
// or the codes' tables, so it is still there for the second and third look (100 MiB of text on 8
// threads, first pass: 12-15 ms against 17-23 ms with the piece's 256 KiB at once, three runs
// each).
constexpr std::size_t kPartBytes = 64 * 1024;

// Reads piece `index` of pieceBytes into buffer a part at a time, and hands each part to use.
// @return the piece's bytes: fewer than pieceBytes only where the input ends.
template <class Use>
std::size_t readPieceInParts(const ParallelEncoder::Reader& read, std::uint64_t index, std::size_t pieceBytes,
                             std::span<std::uint8_t> buffer, const Use& use) {
    std::size_t count = 0;
    while (count < pieceBytes) {
        std::span<std::uint8_t> part(buffer.data(), std::min(buffer.size(), pieceBytes - count));
        std::size_t got = read(index * pieceBytes + count, part);
        use(std::span<const std::uint8_t>(part.data(), got));
        count += got;
        if (got < part.size()) break;
    }
    return count;
}

// The most encoding threads of the second pass, whatever the thread count: each holds a part of
// a piece, the piece's codes and two slots in flight (about 1 MiB on bytes that do not compress:
// 64 of them had taken 69 MiB), while the one keystream thread sets the pace (on 15 cores, 8
// encoding threads were as fast as 14: see encode). The first pass counts on every thread.
constexpr unsigned kMaxEncodingThreads = 16;

// The buffers of a pass's threads, `count` parts of `bytes` each (each on a cache line of its
// own), in one allocation made before the threads start. A thread that allocates nothing leaves
// the address space alone while the others run: each buffer a thread allocated of its own was
// mapped and, at the end, unmapped, and a slot's words were mapped anew as they grew; each such
// change holds up the other threads' page faults, and an unmapping interrupts every CPU they run
// on. Without them a run on 15 cores maps memory 53 times instead of 143 and unmaps it 29 times
// instead of 124, and the medians of 15 interleaved runs went from 44.3 to 42.5 ms on 100 MiB of
// text, 49.7 to 46.6 on binary, 26.1 to 23.9 on skewed bytes, and from 4.4 to 3.2 ms on one
// byte. Not cleared: each pass writes a part before it reads it.
class ThreadsRoom {
public:
    ThreadsRoom(std::size_t count, std::size_t bytes)
        : stride_((bytes + 63) / 64 * 64), memory_(std::make_unique_for_overwrite<std::uint8_t[]>(count * stride_ + 63)) {}
    std::uint8_t* part(std::size_t index) const {
        auto start = (reinterpret_cast<std::uintptr_t>(memory_.get()) + 63) / 64 * 64;
        return reinterpret_cast<std::uint8_t*>(start) + index * stride_;
    }

private:
    std::size_t stride_;
    std::unique_ptr<std::uint8_t[]> memory_;
};

// One piece of the second pass, from the moment a thread takes it until its bytes are written.
struct Slot {
    enum class State { kFree, kSized, kEncoded };
    State state = State::kFree;
    std::uint64_t index = 0;
    std::size_t inputBytes = 0;
    std::uint64_t bits = 0;
    std::uint64_t startBit = 0;
    bool startKnown = false;
    std::condition_variable started;  // its thread waits here for startBit
    std::uint32_t* words = nullptr;  // the piece's stream bytes, placed as in the stream's words
    std::size_t wholeWords = 0;      // words complete at the end of the piece
    // From three threads on, the pieces pass from the encoding threads to the keystream thread
    // and on to the writer (and the observer's thread) through these, without the window's lock,
    // which the encoding threads keep busy (100 MiB of text on 15 cores: the keystream thread
    // waited 10 to 27 ms of 70 for it). Each holds the index of the last piece in the slot that got that far; kNoPiece at first.
    static constexpr std::uint64_t kNoPiece = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> encodedPiece{kNoPiece};
    std::atomic<std::uint64_t> encryptedPiece{kNoPiece};
};

// Waits until piece `index` got as far as `mark` says, or the pass stopped. @return false if it
// stopped. A stop changes every mark (see the encoder's Failure), which wakes the waiter.
template <class Stopped>
bool waitForPiece(std::atomic<std::uint64_t>& mark, std::uint64_t index, const Stopped& stopped) {
    for (std::uint64_t seen = mark.load(std::memory_order_acquire); seen != index;
         seen = mark.load(std::memory_order_acquire)) {
        if (stopped()) return false;
        mark.wait(seen, std::memory_order_acquire);
    }
    return !stopped();
}

// Marks piece `index` as having got as far as `mark` says, after its words are written, and
// wakes the one thread that waits for it, or all (the writer and the observer's thread).
inline void markPiece(std::atomic<std::uint64_t>& mark, std::uint64_t index, bool everyone = false) {
    mark.store(index, std::memory_order_release);
    if (everyone) {
        mark.notify_all();
    } else {
        mark.notify_one();
    }
}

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
    Failure failure;
    PieceCounter pieces;
    std::mutex mutex;
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<bool> grew{false};
    ParallelPass pass;
    ThreadsRoom room(threads_, partBytes_);
    // Thread `thread` counts pieces until none is left; the calling thread reports the progress
    // between its own.
    auto countPieces = [&](unsigned thread, const std::function<void()>& betweenPieces) {
        ByteHistogram histogram;
        std::span<std::uint8_t> buffer(room.part(thread), partBytes_);
        ParallelPass mine;
        while (!failure.stopped()) {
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
            if (pieces.beyondEnd(index)) grew = true;
            mine.checksum += PieceChecksum::term(index, checksum.value());
            mine.bytes += count;
            bytesDone += count;
            betweenPieces();
        }
        ByteCounts mineCounts = histogram.counts();
        std::lock_guard lock(mutex);
        for (std::size_t value = 0; value < 256; ++value) counts[value] += mineCounts[value];
        pass.bytes += mine.bytes;
        pass.checksum += mine.checksum;
    };
    std::uint64_t reported = 0;
    auto report = [&] {
        std::uint64_t now = bytesDone.load();
        progress(now - reported);
        reported = now;
    };
    {
        Workers helpers(*pool_, threads_ - 1, failure, [&](unsigned index) { countPieces(index, [] {}); });
        try {
            countPieces(threads_ - 1, report);
        } catch (...) {
            failure.record(std::current_exception());
        }
    }
    failure.rethrow();
    report();
    if (grew || pieces.bytesBeyondEnd()) failChanged();
    return pass;
}

ParallelPass ParallelEncoder::encode(const Reader& read, const CodeTables& tables, const CipherSettings& settings,
                                     const Sink& sink, const Progress& progress, const Sink& observer) {
    // Beside this thread (the keystream) one encoding thread fewer than asked for: the keystream
    // thread is the one all others wait for, and it needs a core of its own (1 GiB of text:
    // 0.42 s with 15 encoding threads on 15 cores, 0.37 with 8). From four threads on, an
    // observer's thread takes the place of one more.
    const unsigned spared = threads_ > 3 && observer ? 2 : 1;
    const unsigned encoders = std::min(threads_ > 1 ? threads_ - spared : 1, kMaxEncodingThreads);
    const std::size_t window = 2 * encoders + 2;
    std::vector<Slot> slots(window);
    // What a piece's codes take at most (see encodePiece), and the words its slot holds for them.
    const std::size_t maxCodeBytes = CodeWriter(tables, tuning_.fastLoops).maxOutputBytes(pieceBytes_);
    const std::size_t slotWords = (3 + maxCodeBytes + 16 + 3) / 4 + 1;
    ThreadsRoom slotsRoom(window, 4 * slotWords);
    for (std::size_t index = 0; index < window; ++index) {
        slots[index].words = reinterpret_cast<std::uint32_t*>(slotsRoom.part(index));
    }
    // The slot of piece `index`; the remainder is below `window`, so it fits a size_t.
    auto slotOf = [&](std::uint64_t index) -> Slot& { return slots[static_cast<std::size_t>(index % window)]; };

    // One lock for the window's state; each kind of waiter has its own condition, so that a step
    // wakes only the threads it can let go on.
    std::mutex mutex;
    std::condition_variable encoded;  // this thread, below three threads: a piece was encoded
    // The encoding threads wait for a free slot on this count, without the lock: it goes up when
    // a slot is freed, the end is found or the pass stops. So the writer frees a slot without
    // the lock, which the encoding threads keep busy (100 MiB of skewed bytes on 15 cores: the
    // writer had waited 10 to 14 ms for it in a pass of 25, and the slots it had not freed held
    // back the encoding threads and with them the keystream thread).
    std::atomic<std::uint64_t> claimChanges{0};
    auto claimChanged = [&](bool everyone) {
        claimChanges.fetch_add(1);
        if (everyone) {
            claimChanges.notify_all();
        } else {
            claimChanges.notify_one();
        }
    };
    Failure failure([&] {
        claimChanged(true);
        std::lock_guard lock(mutex);
        encoded.notify_all();
        for (Slot& slot : slots) {
            slot.started.notify_all();
            // No piece has this index: whoever waits on a mark wakes and sees the stop.
            for (std::atomic<std::uint64_t>* mark : {&slot.encodedPiece, &slot.encryptedPiece}) {
                mark->store(Slot::kNoPiece - 1);
                mark->notify_all();
            }
        }
    });
    Keystream keystream(settings, true, tuning_.kernel != nullptr ? *tuning_.kernel : bestKernel());
    std::uint64_t nextPiece = 0;      // the next piece a thread takes
    std::atomic<std::uint64_t> freedThrough{0};  // pieces before this one are written (and observed), their slots free
    std::uint64_t knownThrough = 0;   // pieces before this one have their start bit
    std::uint64_t nextStartBit = 0;   // the start bit of piece knownThrough
    // The first short piece; written under the lock, read without it by the keystream thread.
    std::atomic<std::uint64_t> lastPiece = std::numeric_limits<std::uint64_t>::max();
    std::atomic<bool> sawByteWithoutCode{false};
    std::atomic<bool> grew{false};  // or shrank: bytes past the end, or an end before the end
    ParallelPass pass;
    auto stopped = [&] { return failure.stopped(); };
    // Below three threads this thread encodes too (see canTake) and waits on `encoded`; from
    // three on, on the slots' marks.
    const bool helps = threads_ <= 2;

    // Reads, checks and encodes piece `index`, which the caller took, and moves its bytes into
    // place once the pieces before it are encoded. @return false when the pass is over for the
    // caller: it stopped, or the piece lies past the end.
    //
    // Each encoding thread's buffers, and the calling thread's (the last), from one room: a part
    // of the piece as read, and the piece encoded from a byte boundary. That has room for the
    // longest codes, of which only what the piece's codes take is written, and so only that much
    // is memory the process holds: it is not cleared first (a vector's was: 100 MiB of text on
    // 15 cores held 26 MiB at the peak, 18 MiB without).
    struct Buffers {
        std::uint8_t* input;
        std::uint8_t* codes;
    };
    const std::size_t codesAt = (partBytes_ + 63) / 64 * 64;
    ThreadsRoom buffersRoom(encoders + 1, codesAt + maxCodeBytes + 8);
    auto buffersOf = [&](unsigned thread) {
        return Buffers{buffersRoom.part(thread), buffersRoom.part(thread) + codesAt};
    };
    auto encodePiece = [&](std::uint64_t index, Buffers& buffers) -> bool {
        std::span<std::uint8_t> buffer(buffers.input, partBytes_);
        Slot& slot = slotOf(index);
        {
            std::unique_lock lock(mutex, std::defer_lock);

            // Read, checked and encoded a part at a time (see kPartBytes); encoded before its
            // place is known, from a byte boundary, and moved there below. Each part's codes
            // fit in what is left of the room for the piece's.
            ByteChecksum checksum;
            CodeWriter writer(tables, tuning_.fastLoops);
            std::uint8_t* codes = buffers.codes;
            std::size_t codeBytes = 0;
            std::size_t count = readPieceInParts(read, index, pieceBytes_, buffer, [&](std::span<const std::uint8_t> bytes) {
                checksum.add(bytes);
                codeBytes += writer.encode(bytes, codes + codeBytes);
            });
            codeBytes += writer.finish(codes + codeBytes);
            std::memset(codes + codeBytes, 0, 8);
            std::uint64_t bits = writer.bitCount();
            if (!writer.allBytesHadCodes()) sawByteWithoutCode = true;

            lock.lock();
            if (index > lastPiece) {
                // Past the end another piece found: nothing of it goes out.
                if (count > 0) grew = true;
                slot.state = Slot::State::kEncoded;
                slot.index = index;
                slot.inputBytes = 0;
                slot.wholeWords = 0;
                return false;
            }
            if (count < pieceBytes_ && index < lastPiece) {
                lastPiece = index;
                claimChanged(true);
                for (Slot& other : slots) other.started.notify_all();
            }
            if (count > 0) pass.checksum += PieceChecksum::term(index, checksum.value());
            pass.bytes += count;
            slot.index = index;
            slot.inputBytes = count;
            slot.bits = bits;
            slot.startKnown = false;
            slot.state = Slot::State::kSized;
            while (knownThrough < nextPiece && knownThrough <= lastPiece) {
                Slot& known = slotOf(knownThrough);
                if (known.state != Slot::State::kSized || known.index != knownThrough) break;
                known.startBit = nextStartBit;
                known.startKnown = true;
                known.started.notify_one();
                nextStartBit += known.bits;
                ++knownThrough;
            }
            slot.started.wait(lock, [&] { return stopped() || slot.startKnown || index > lastPiece; });
            if (stopped()) return false;
            if (!slot.startKnown) {
                // The input ended before this piece after all; bytes here mean it changed.
                if (slot.inputBytes > 0) grew = true;
                slot.state = Slot::State::kEncoded;
                return false;
            }
            lock.unlock();

            // The piece's bytes go where they stand in the stream's words: from bit startBit % 8
            // of byte startBit / 8, which is byte startBit / 8 % 4 of word startBit / 32. The
            // slot keeps its words from piece to piece; the bytes around the piece are cleared.
            std::uint64_t startBit = slot.startBit, endBit = startBit + bits;
            std::size_t lead = static_cast<std::size_t>(startBit / 8 % 4);
            std::size_t written = lead + codeBytes + 8;
            std::size_t wordCount = (lead + codeBytes + 16 + 3) / 4 + 1;
            auto* out = reinterpret_cast<std::uint8_t*>(slot.words);
            std::memset(out, 0, lead);
            copyShifted(codes, codeBytes, static_cast<std::uint32_t>(startBit % 8), out + lead);
            std::memset(out + written, 0, wordCount * 4 - written);
            slot.wholeWords = static_cast<std::size_t>(endBit / 32 - startBit / 32);

            lock.lock();
            slot.state = Slot::State::kEncoded;
            if (helps) encoded.notify_one();
            lock.unlock();
            markPiece(slot.encodedPiece, index);
        }
        return true;
    };
    // The threads take pieces while the window has room; below three threads, this thread takes
    // pieces too whenever the next one to encrypt is not ready, so that no more threads run than
    // there are cores (1 GiB of text under taskset -c 0,1: 0.96 s, against 1.19 s with a second
    // encoding thread instead; -T 1 takes 1.6 s there).
    auto canTake = [&] { return nextPiece <= lastPiece && nextPiece < freedThrough + window; };
    auto bytesOf = [](const Slot& slot) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(slot.words), 4 * slot.wholeWords);
    };
    // The writer, from three threads on; with fewer, this thread writes as well, so that fewer
    // threads take turns on the cores (1 GiB of text under taskset -c 0,1, interleaved: 3 to 4%
    // faster without the writer thread).
    const bool ownWriter = threads_ > 2;
    // The observer beside the writer, on a thread of its own: with a Poly1305 tag over the output
    // on the writer's thread, 1 GiB of text on 15 cores took 735 ms against 566 without the tag
    // (best of 7, interleaved), for the writer, whose copies into the page cache had kept it
    // busy most of the pass, spent 13% of its time on the tag on top. Apart, best of 15: 594 ms
    // against 577 without the tag and 587 with the counts file but no tag; with one encoding
    // thread more (see `spared`), 634.
    const bool ownObserver = ownWriter && observer;
    // Pieces before these are done with by the sink and by the observer (or there is none).
    std::atomic<std::uint64_t> writtenThrough{0};
    std::atomic<std::uint64_t> observedThrough{0};
    // Frees the slots both are done with. Each of the two stores its own count and then reads
    // the other's (both sequentially consistent), so the one that finishes a piece last frees it.
    auto release = [&] {
        std::uint64_t done = std::min(writtenThrough.load(), ownObserver ? observedThrough.load() : writtenThrough.load());
        std::uint64_t freed = freedThrough.load();
        while (freed < done && !freedThrough.compare_exchange_weak(freed, done)) {
        }
        if (freed < done) claimChanged(false);
    };
    // Hands an encrypted piece to the sink (and, without a thread of its own, to the observer)
    // and frees its slot when it can. @return whether it was the last.
    auto writeOut = [&](std::uint64_t index, Slot& slot) {
        sink(bytesOf(slot));
        if (observer && !ownObserver) observer(bytesOf(slot));
        // The slot's state stays as its piece left it: the next piece in it sets it anew, under
        // the lock, after it has seen this.
        writtenThrough = index + 1;
        release();
        return index == lastPiece;  // this thread frees when it helps: it needs no wake-up
    };
    // Threads 0 to encoders - 1 encode; thread `encoders`, from three threads on, writes, and
    // thread `encoders + 1` hands the pieces to the observer, where there is one.
    Workers workers(*pool_, encoders + (ownWriter ? 1 : 0) + (ownObserver ? 1 : 0), failure, [&](unsigned thread) {
        if (thread == encoders) {
            for (std::uint64_t index = 0;; ++index) {
                Slot& slot = slotOf(index);
                if (!waitForPiece(slot.encryptedPiece, index, stopped)) return;
                if (writeOut(index, slot)) return;
            }
        }
        if (thread == encoders + 1) {
            for (std::uint64_t index = 0;; ++index) {
                Slot& slot = slotOf(index);
                if (!waitForPiece(slot.encryptedPiece, index, stopped)) return;
                observer(bytesOf(slot));
                observedThrough = index + 1;
                release();
                if (index == lastPiece) return;
            }
        }
        Buffers buffers = buffersOf(thread);
        while (true) {
            // Read before the slots are looked at: a change after that is a new count.
            std::uint64_t seen = claimChanges.load();
            std::unique_lock lock(mutex);
            if (stopped() || nextPiece > lastPiece) return;
            if (!canTake()) {
                lock.unlock();
                claimChanges.wait(seen);
                continue;
            }
            std::uint64_t index = nextPiece++;
            lock.unlock();
            if (!encodePiece(index, buffers)) return;
        }
    });

    // This thread: the edge words and the keystream, in order.
    Buffers ownBuffers = buffersOf(encoders);
    std::uint32_t carry = 0;  // the stream's last word while it is incomplete: its bytes so far
    try {
        for (std::uint64_t index = 0;;) {
            Slot& slot = slotOf(index);
            if (helps) {
                std::unique_lock lock(mutex);
                auto ready = [&] { return slot.state == Slot::State::kEncoded && slot.index == index; };
                encoded.wait(lock, [&] { return stopped() || ready() || canTake(); });
                if (stopped()) break;
                if (!ready()) {
                    // Not ready yet: encode the next piece meanwhile.
                    std::uint64_t taken = nextPiece++;
                    lock.unlock();
                    encodePiece(taken, ownBuffers);
                    continue;
                }
            } else if (!waitForPiece(slot.encodedPiece, index, stopped)) {
                break;
            }
            bool last = index == lastPiece;
            ++index;

            // The piece's first word is the word the piece before left incomplete.
            slot.words[0] |= carry;
            carry = slot.words[slot.wholeWords];
            std::span<std::uint32_t> whole(slot.words, slot.wholeWords);
            applyKeystreamToStreamBytes(keystream, whole);
            progress(slot.inputBytes);

            if (!ownWriter) {
                if (writeOut(index - 1, slot)) break;
                continue;
            }
            markPiece(slot.encryptedPiece, index - 1, ownObserver);
            if (last) break;
        }
    } catch (...) {
        failure.record(std::current_exception());
    }
    workers.join();
    failure.rethrow();
    if (sawByteWithoutCode || grew) failChanged();

    // The last word, zero-filled, if the stream ends inside one.
    if (nextStartBit % 32 != 0) {
        std::array<std::uint32_t, 1> word = {carry};
        applyKeystreamToStreamBytes(keystream, word);
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(word.data()), 4);
        sink(bytes);
        if (observer) observer(bytes);
    }
    return pass;
}

}  // namespace huffcrypt
