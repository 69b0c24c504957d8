#include "encoder/ParallelEncoder.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "encoder/ByteHistogram.h"
#include "encoder/CodeWriter.h"
#include "encoder/WordPacking.h"
#include "files/ByteChecksum.h"
#include "files/TerminatingSignals.h"

namespace huffcrypt {

namespace {

[[noreturn]] void failChanged() { throw std::runtime_error("the input changed"); }

// The first exception of any thread, and the flag that tells every thread to stop. Threads that
// wait on a condition under a mutex are woken when it is set.
class Failure {
public:
    Failure(std::mutex* waitMutex = nullptr, std::condition_variable* waitCondition = nullptr)
        : waitMutex_(waitMutex), waitCondition_(waitCondition) {}

    // @pre the caller does not hold the wait mutex.
    void record(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = error;
            stopped_.store(true);
        }
        if (waitCondition_ != nullptr) {
            std::lock_guard lock(*waitMutex_);
            waitCondition_->notify_all();
        }
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex* waitMutex_;
    std::condition_variable* waitCondition_;
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> stopped_{false};
};

// Threads that run body, block the terminating signals (so that their handlers run on the
// calling thread, where the output file's state is guarded), record an exception in failure, and
// are joined when this goes, also when the caller throws.
class Workers {
public:
    Workers(unsigned count, Failure& failure, const std::function<void(unsigned)>& body) : failure_(failure) {
        for (unsigned index = 0; index < count; ++index) {
            try {
                threads_.emplace_back([this, index, body] {
                    TerminatingSignalsBlocked blocked;
                    try {
                        body(index);
                    } catch (...) {
                        failure_.record(std::current_exception());
                    }
                });
            } catch (...) {
                // No thread to be had: the pass stops with this error.
                failure_.record(std::current_exception());
                break;
            }
        }
    }
    ~Workers() { join(); }
    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    Failure& failure_;
    std::vector<std::thread> threads_;
};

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

private:
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> end_{std::numeric_limits<std::uint64_t>::max()};
};

// The code bits of bytes. sawByteWithoutCode is set when a byte has none.
std::uint64_t codeBitsOf(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 256>& lengths,
                         const std::array<bool, 256>& hasCode, bool& sawByteWithoutCode) {
    std::uint64_t sums[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    bool allCoded = true;
    for (; i + 4 <= bytes.size(); i += 4) {
        for (int j = 0; j < 4; ++j) {
            sums[j] += lengths[bytes[i + j]];
            allCoded &= hasCode[bytes[i + j]];
        }
    }
    for (; i < bytes.size(); ++i) {
        sums[0] += lengths[bytes[i]];
        allCoded &= hasCode[bytes[i]];
    }
    sawByteWithoutCode |= !allCoded;
    return sums[0] + sums[1] + sums[2] + sums[3];
}

// One piece of the second pass, from the moment a thread takes it until its bytes are written.
struct Slot {
    enum class State { kFree, kSized, kEncoded, kEncrypted };
    State state = State::kFree;
    std::uint64_t index = 0;
    std::size_t inputBytes = 0;
    std::uint64_t bits = 0;
    std::uint64_t startBit = 0;
    bool startKnown = false;
    std::vector<std::uint32_t> words;  // the piece's stream bytes, placed as in the stream's words
    std::size_t wholeWords = 0;        // words complete at the end of the piece
};

}  // namespace

ParallelEncoder::ParallelEncoder(unsigned threads, const Tuning& tuning)
    : threads_(std::clamp(threads, 1U, kMaxThreads)), tuning_(tuning),
      pieceBytes_(tuning.pieceBytes != 0 ? tuning.pieceBytes : PieceChecksum::kBytes) {}

unsigned ParallelEncoder::threadsFor(unsigned n) {
    if (n == 0) {
        cpu_set_t set;
        n = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    }
    return std::clamp(n, 1U, kMaxThreads);
}

ParallelPass ParallelEncoder::count(const Reader& read, std::array<std::uint64_t, 256>& counts,
                                    const Progress& progress) const {
    Failure failure;
    PieceCounter pieces;
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = threads_;
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<bool> grew{false};
    ParallelPass pass;
    Workers workers(threads_, failure, [&](unsigned) {
        ByteHistogram histogram;
        std::vector<std::uint8_t> buffer(pieceBytes_);
        ParallelPass mine;
        struct Done {
            std::mutex& mutex;
            std::condition_variable& finished;
            unsigned& running;
            ~Done() {
                std::lock_guard lock(mutex);
                --running;
                finished.notify_all();
            }
        } done{mutex, finished, running};
        while (!failure.stopped()) {
            std::uint64_t index = pieces.next();
            if (pieces.beyondEnd(index)) break;
            std::size_t count = read(index * pieceBytes_, buffer);
            if (count < buffer.size()) pieces.ended(index);
            if (count == 0) break;
            if (pieces.beyondEnd(index)) grew = true;
            std::span<const std::uint8_t> bytes(buffer.data(), count);
            histogram.add(bytes);
            ByteChecksum checksum;
            checksum.add(bytes);
            mine.checksum += PieceChecksum::term(index, checksum.value());
            mine.bytes += count;
            bytesDone += count;
        }
        std::array<std::uint64_t, 256> mineCounts = histogram.counts();
        std::lock_guard lock(mutex);
        for (std::size_t value = 0; value < 256; ++value) counts[value] += mineCounts[value];
        pass.bytes += mine.bytes;
        pass.checksum += mine.checksum;
    });
    // This thread reports the progress while the workers count.
    std::uint64_t reported = 0;
    {
        std::unique_lock lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(100));
            std::uint64_t now = bytesDone.load();
            lock.unlock();
            progress(now - reported);
            reported = now;
            lock.lock();
        }
    }
    workers.join();
    failure.rethrow();
    progress(bytesDone.load() - reported);
    if (grew) failChanged();
    return pass;
}

ParallelPass ParallelEncoder::encode(const Reader& read, const CodeTables& tables, const CipherSettings& settings,
                                     const Sink& sink, const Progress& progress) const {
    const std::size_t window = std::min<std::size_t>(2 * threads_ + 2, 3 * kMaxThreads);
    std::vector<Slot> slots(window);
    std::array<std::uint8_t, 256> lengths{};
    std::array<bool, 256> hasCode{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        lengths[byte] = static_cast<std::uint8_t>(tables.codes().length(static_cast<std::uint8_t>(byte)));
        hasCode[byte] = tables.codes().hasCode(static_cast<std::uint8_t>(byte));
    }

    std::mutex mutex;
    std::condition_variable changed;  // any slot's state, the prefix or the pieces taken
    Failure failure(&mutex, &changed);
    Keystream keystream(settings, true, tuning_.kernel != nullptr ? *tuning_.kernel : bestKernel());
    std::uint64_t nextPiece = 0;      // the next piece a thread takes
    std::uint64_t freedThrough = 0;   // pieces before this one are written and their slots free
    std::uint64_t knownThrough = 0;   // pieces before this one have their start bit
    std::uint64_t nextStartBit = 0;   // the start bit of piece knownThrough
    std::uint64_t lastPiece = std::numeric_limits<std::uint64_t>::max();  // the first short piece
    std::atomic<bool> sawByteWithoutCode{false};
    std::atomic<bool> grew{false};  // or shrank: bytes past the end, or an end before the end
    ParallelPass pass;
    auto stopped = [&] { return failure.stopped(); };

    Workers workers(threads_, failure, [&](unsigned) {
        std::vector<std::uint8_t> buffer(pieceBytes_);
        while (true) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopped() || nextPiece > lastPiece || nextPiece < freedThrough + window; });
            if (stopped() || nextPiece > lastPiece) return;
            std::uint64_t index = nextPiece++;
            Slot& slot = slots[index % window];
            lock.unlock();

            std::size_t count = read(index * pieceBytes_, buffer);
            std::span<const std::uint8_t> bytes(buffer.data(), count);
            ByteChecksum checksum;
            checksum.add(bytes);
            bool withoutCode = false;
            std::uint64_t bits = codeBitsOf(bytes, lengths, hasCode, withoutCode);
            if (withoutCode) sawByteWithoutCode = true;

            lock.lock();
            if (index > lastPiece) {
                // Past the end another piece found: nothing of it goes out.
                if (count > 0) grew = true;
                slot.state = Slot::State::kEncoded;
                slot.index = index;
                slot.inputBytes = 0;
                slot.wholeWords = 0;
                changed.notify_all();
                return;
            }
            if (count < pieceBytes_) lastPiece = std::min(lastPiece, index);
            if (count > 0) pass.checksum += PieceChecksum::term(index, checksum.value());
            pass.bytes += count;
            slot.index = index;
            slot.inputBytes = count;
            slot.bits = bits;
            slot.startKnown = false;
            slot.state = Slot::State::kSized;
            while (knownThrough < nextPiece && knownThrough <= lastPiece) {
                Slot& known = slots[knownThrough % window];
                if (known.state != Slot::State::kSized || known.index != knownThrough) break;
                known.startBit = nextStartBit;
                known.startKnown = true;
                nextStartBit += known.bits;
                ++knownThrough;
            }
            changed.notify_all();
            changed.wait(lock, [&] { return stopped() || slot.startKnown || index > lastPiece; });
            if (stopped()) return;
            if (!slot.startKnown) {
                // The input ended before this piece after all; bytes here mean it changed.
                if (slot.inputBytes > 0) grew = true;
                slot.state = Slot::State::kEncoded;
                changed.notify_all();
                return;
            }
            lock.unlock();

            // The piece's bytes go where they stand in the stream's words: from byte
            // startBit / 8, which is byte startBit / 8 % 4 of word startBit / 32.
            std::uint64_t startBit = slot.startBit, endBit = startBit + bits;
            std::size_t lead = static_cast<std::size_t>(startBit / 8 % 4);
            std::uint32_t zeroBits = static_cast<std::uint32_t>(startBit % 8);
            std::size_t room = lead + CodeWriter::roomForBits(zeroBits + bits);
            slot.words.assign((room + 3) / 4 + 1, 0);
            auto* out = reinterpret_cast<std::uint8_t*>(slot.words.data());
            CodeWriter writer(tables, tuning_.fastLoops);
            writer.startAtBit(zeroBits);
            std::size_t written = lead + writer.encode(bytes, out + lead);
            written += writer.finish(out + written);
            // The writer's wide stores leave bytes past the end; the stream has zeros there.
            std::memset(out + written, 0, slot.words.size() * 4 - written);
            slot.wholeWords = static_cast<std::size_t>(endBit / 32 - startBit / 32);

            lock.lock();
            slot.state = Slot::State::kEncoded;
            changed.notify_all();
        }
    });

    // The writer: hands the encrypted pieces to the sink in order and frees their slots.
    Workers writer(1, failure, [&](unsigned) {
        for (std::uint64_t index = 0;; ++index) {
            std::unique_lock lock(mutex);
            Slot& slot = slots[index % window];
            changed.wait(lock, [&] {
                return stopped() || (slot.state == Slot::State::kEncrypted && slot.index == index);
            });
            if (stopped()) return;
            lock.unlock();
            sink(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(slot.words.data()),
                                               4 * slot.wholeWords));
            lock.lock();
            bool last = index == lastPiece;
            slot.state = Slot::State::kFree;
            slot.words = {};
            freedThrough = index + 1;
            changed.notify_all();
            if (last) return;
        }
    });

    // This thread: the edge words and the keystream, in order.
    std::uint32_t carry = 0;  // the stream's last word while it is incomplete: its bytes so far
    try {
        for (std::uint64_t index = 0;; ++index) {
            std::unique_lock lock(mutex);
            Slot& slot = slots[index % window];
            changed.wait(lock, [&] { return stopped() || (slot.state == Slot::State::kEncoded && slot.index == index); });
            if (stopped()) break;
            bool last = index == lastPiece;
            lock.unlock();

            // The piece's first word is the word the piece before left incomplete.
            slot.words[0] |= carry;
            carry = slot.words[slot.wholeWords];
            std::span<std::uint32_t> whole(slot.words.data(), slot.wholeWords);
            streamBytesToWords(whole);
            keystream.apply(whole);
            wordsToStreamBytes(whole);
            progress(slot.inputBytes);

            lock.lock();
            slot.state = Slot::State::kEncrypted;
            changed.notify_all();
            if (last) break;
        }
    } catch (...) {
        failure.record(std::current_exception());
    }
    writer.join();
    workers.join();
    failure.rethrow();
    if (sawByteWithoutCode || grew) failChanged();

    // The last word, zero-filled, if the stream ends inside one.
    if (nextStartBit % 32 != 0) {
        std::array<std::uint32_t, 1> word = {carry};
        streamBytesToWords(word);
        keystream.apply(word);
        wordsToStreamBytes(word);
        sink(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(word.data()), 4));
    }
    return pass;
}

}  // namespace huffcrypt
