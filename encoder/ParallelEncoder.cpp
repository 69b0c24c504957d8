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

[[noreturn]] void failChanged() { throw ParallelEncoder::InputChanged(); }

// The first exception of any thread, and the flag that tells every thread to stop. Threads that
// wait on a condition under a mutex are woken when it is set.
class Failure {
public:
    // wakeAll: wakes every thread that waits; called without any lock held.
    explicit Failure(std::function<void()> wakeAll = {}) : wakeAll_(std::move(wakeAll)) {}

    void record(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = error;
            stopped_.store(true);
        }
        if (wakeAll_) wakeAll_();
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::function<void()> wakeAll_;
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
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<bool> grew{false};
    ParallelPass pass;
    // Counts pieces until none is left; the calling thread reports the progress between its own.
    auto countPieces = [&](const std::function<void()>& betweenPieces) {
        ByteHistogram histogram;
        std::vector<std::uint8_t> buffer(pieceBytes_);
        ParallelPass mine;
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
            betweenPieces();
        }
        std::array<std::uint64_t, 256> mineCounts = histogram.counts();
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
        Workers helpers(threads_ - 1, failure, [&](unsigned) { countPieces([] {}); });
        try {
            countPieces(report);
        } catch (...) {
            failure.record(std::current_exception());
        }
    }
    failure.rethrow();
    report();
    if (grew) failChanged();
    return pass;
}

ParallelPass ParallelEncoder::encode(const Reader& read, const CodeTables& tables, const CipherSettings& settings,
                                     const Sink& sink, const Progress& progress) const {
    // Beside this thread (the keystream) and the writer, one encoding thread fewer than asked
    // for, from three on: the keystream thread is the one all others wait for, and it needs a
    // core of its own (1 GiB of text: 0.42 s with 15 encoding threads on 15 cores, 0.37 with 8).
    const unsigned encoders = threads_ > 2 ? threads_ - 1 : threads_;
    const std::size_t window = 2 * encoders + 2;
    std::vector<Slot> slots(window);
    std::array<std::uint8_t, 256> lengths{};
    std::array<bool, 256> hasCode{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        lengths[byte] = static_cast<std::uint8_t>(tables.codes().length(static_cast<std::uint8_t>(byte)));
        hasCode[byte] = tables.codes().hasCode(static_cast<std::uint8_t>(byte));
    }

    // One lock for the window's state; each kind of waiter has its own condition, so that a step
    // wakes only the threads it can let go on.
    std::mutex mutex;
    std::condition_variable claimable;  // workers: a slot was freed, or the end was found
    std::condition_variable started;    // workers: start bits became known, or the end was found
    std::condition_variable encoded;    // this thread: a piece was encoded
    std::condition_variable encrypted;  // the writer: a piece was encrypted
    Failure failure([&] {
        std::lock_guard lock(mutex);
        for (std::condition_variable* condition : {&claimable, &started, &encoded, &encrypted}) condition->notify_all();
    });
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

    Workers workers(encoders, failure, [&](unsigned) {
        std::vector<std::uint8_t> buffer(pieceBytes_);
        while (true) {
            std::unique_lock lock(mutex);
            claimable.wait(lock, [&] { return stopped() || nextPiece > lastPiece || nextPiece < freedThrough + window; });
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
                return;
            }
            if (count < pieceBytes_ && index < lastPiece) {
                lastPiece = index;
                claimable.notify_all();
                started.notify_all();
            }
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
            started.notify_all();
            started.wait(lock, [&] { return stopped() || slot.startKnown || index > lastPiece; });
            if (stopped()) return;
            if (!slot.startKnown) {
                // The input ended before this piece after all; bytes here mean it changed.
                if (slot.inputBytes > 0) grew = true;
                slot.state = Slot::State::kEncoded;
                return;
            }
            lock.unlock();

            // The piece's bytes go where they stand in the stream's words: from byte
            // startBit / 8, which is byte startBit / 8 % 4 of word startBit / 32.
            std::uint64_t startBit = slot.startBit, endBit = startBit + bits;
            std::size_t lead = static_cast<std::size_t>(startBit / 8 % 4);
            std::uint32_t zeroBits = static_cast<std::uint32_t>(startBit % 8);
            std::size_t room = lead + CodeWriter::roomForBits(zeroBits + bits);
            // The slot keeps its buffer from piece to piece; only the bytes no store writes are
            // cleared: those before the piece in its first word, and those after its end.
            slot.words.resize((room + 3) / 4 + 1);
            auto* out = reinterpret_cast<std::uint8_t*>(slot.words.data());
            std::memset(out, 0, lead + 1);
            CodeWriter writer(tables, tuning_.fastLoops);
            writer.startAtBit(zeroBits);
            std::size_t written = lead + writer.encode(bytes, out + lead);
            written += writer.finish(out + written);
            // The writer's wide stores leave bytes past the end; the stream has zeros there.
            std::memset(out + written, 0, slot.words.size() * 4 - written);
            slot.wholeWords = static_cast<std::size_t>(endBit / 32 - startBit / 32);

            lock.lock();
            slot.state = Slot::State::kEncoded;
            encoded.notify_one();
        }
    });

    // Hands an encrypted piece to the sink and frees its slot. @return whether it was the last.
    auto writeOut = [&](std::uint64_t index, Slot& slot) {
        sink(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(slot.words.data()), 4 * slot.wholeWords));
        std::lock_guard lock(mutex);
        slot.state = Slot::State::kFree;
        freedThrough = index + 1;
        claimable.notify_one();
        return index == lastPiece;
    };
    // The writer, from three threads on; with fewer, this thread writes as well, so that fewer
    // threads take turns on the cores (1 GiB of text under taskset -c 0,1, interleaved: 3 to 4%
    // faster without the writer thread).
    const bool ownWriter = threads_ > 2;
    Workers writer(ownWriter ? 1 : 0, failure, [&](unsigned) {
        for (std::uint64_t index = 0;; ++index) {
            Slot& slot = slots[index % window];
            {
                std::unique_lock lock(mutex);
                encrypted.wait(lock, [&] {
                    return stopped() || (slot.state == Slot::State::kEncrypted && slot.index == index);
                });
                if (stopped()) return;
            }
            if (writeOut(index, slot)) return;
        }
    });

    // This thread: the edge words and the keystream, in order.
    std::uint32_t carry = 0;  // the stream's last word while it is incomplete: its bytes so far
    try {
        for (std::uint64_t index = 0;; ++index) {
            std::unique_lock lock(mutex);
            Slot& slot = slots[index % window];
            encoded.wait(lock, [&] { return stopped() || (slot.state == Slot::State::kEncoded && slot.index == index); });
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

            if (!ownWriter) {
                if (writeOut(index, slot)) break;
                continue;
            }
            lock.lock();
            slot.state = Slot::State::kEncrypted;
            encrypted.notify_one();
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
