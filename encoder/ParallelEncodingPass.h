#pragma once

// The second pass of a ParallelEncoder (see ParallelEncoder.h): the state its threads share, and
// what each of them does with it. Private to ParallelEncoder.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "cipher/Keystream.h"
#include "common/ThreadPool.h"
#include "encoder/CodeTables.h"
#include "encoder/ParallelEncoder.h"
#include "encoder/ThreadsRoom.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {

// The most encoding threads of the second pass, whatever the thread count: each holds a part of
// a piece, the piece's codes and two slots in flight (about 1 MiB on bytes that do not compress),
// while the one keystream thread sets the pace (doc/performance.md). The first pass counts on
// every thread.
constexpr unsigned kMaxEncodingThreads = 16;

// One run of the second pass. The calling thread makes it, runs it once and lets it go.
class ParallelEncodingPass {
public:
    using Reader = ParallelEncoder::Reader;
    using Progress = ParallelEncoder::Progress;

    // threads, tuning, pieceBytes and partBytes: the encoder's. All that is given by reference
    // must outlive the pass.
    ParallelEncodingPass(const Reader& read, const CodeTables& tables, const CipherSettings& settings, const ByteSink& sink,
                         const Progress& progress, const ByteSink& observer, unsigned threads,
                         const ParallelEncoderTuning& tuning, std::size_t pieceBytes, std::size_t partBytes);
    ParallelEncodingPass(const ParallelEncodingPass&) = delete;
    ParallelEncodingPass& operator=(const ParallelEncodingPass&) = delete;

    // As ParallelEncoder::encode, on the pool's threads beside the calling one.
    ParallelPass run(threads::Pool& pool);

private:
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
        // which the encoding threads keep busy (doc/performance.md). Each holds the low 32 bits of
        // the index of the last piece in the slot that got that far (a slot's next piece differs
        // there from all before it); kNoPiece at first.
        static constexpr std::uint32_t kNoPiece = std::numeric_limits<std::uint32_t>::max();
        threads::WaitWord encodedPiece{kNoPiece};
        threads::WaitWord encryptedPiece{kNoPiece};
    };
    // An encoding thread's buffers: a part of the piece as read, and the piece encoded from a
    // byte boundary.
    struct Buffers {
        std::uint8_t* input;
        std::uint8_t* codes;
    };
    // A piece read, checked and encoded from a byte boundary into its thread's codes buffer.
    struct EncodedPiece {
        std::size_t inputBytes;
        std::uint64_t checksum;  // its ByteChecksum
        std::size_t codeBytes;   // whole bytes of codes, followed by 8 zero bytes
        std::uint64_t bits;
    };

    // The threads' work: thread `encoders_` writes, `encoders_ + 1` observes, the others encode.
    void work(unsigned thread);
    // An encoding thread: takes pieces while the window has room, until the end or a stop.
    void encodePieces(Buffers buffers);
    // Reads, checks and encodes piece `index`, which the caller took, and moves its bytes into
    // place once the pieces before it are encoded. @return false when the pass is over for the
    // caller: it stopped, or the piece lies past the end.
    bool encodePiece(std::uint64_t index, Buffers& buffers);
    EncodedPiece encodeFromByteBoundary(std::uint64_t index, const Buffers& buffers);
    // Notes the piece's size and waits until its start bit is known. @return false as encodePiece.
    bool waitForStart(std::uint64_t index, Slot& slot, const EncodedPiece& piece);
    // Gives each piece whose pieces before are all sized its start bit. @pre mutex_ held.
    void passOnStartBits();
    // Moves the piece's codes to where they stand in the stream's words, in its slot.
    static void place(Slot& slot, const std::uint8_t* codes, const EncodedPiece& piece);

    // The calling thread: the edge words and the keystream, in order.
    void encryptInOrder();
    // Waits until piece `index` is encoded; below three threads, encodes other pieces meanwhile.
    // @return false if the pass stopped.
    bool waitForEncoded(std::uint64_t index, Slot& slot, Buffers& ownBuffers);
    // Joins the piece's first word to the word the piece before left incomplete, and applies the
    // keystream to its whole words.
    void encrypt(Slot& slot);
    // The last word, zero-filled, if the stream ends inside one.
    void finishStream();

    // The writer's thread and the observer's, from three threads on.
    void writeInOrder();
    void observeInOrder();
    // Hands an encrypted piece to the sink (and, without a thread of its own, to the observer)
    // and frees its slot when it can. @return whether it was the last.
    bool writeOut(std::uint64_t index, Slot& slot);
    // Frees the slots both the sink and the observer are done with.
    void release();

    // Whether a thread may take the next piece. @pre mutex_ held.
    bool canTake() const;
    // Counts a change of what the encoding threads may take, and wakes one of them, or all.
    void claimChanged(bool everyone);
    // Wakes every thread that waits, for a stop.
    void wakeAll();
    bool stopped() const { return failure_.stopped(); }
    // The slot of piece `index`; the remainder is below `window_`, so it fits a size_t.
    Slot& slotOf(std::uint64_t index) { return slots_[static_cast<std::size_t>(index % window_)]; }
    Buffers buffersOf(unsigned thread) const;
    // The slot's whole words, as the stream's bytes.
    static std::span<const std::uint8_t> bytesOf(const Slot& slot);

    const Reader& read_;
    const CodeTables& tables_;
    const ByteSink& sink_;
    const Progress& progress_;
    const ByteSink& observer_;
    const bool fastLoops_;
    const std::size_t pieceBytes_;
    const std::size_t partBytes_;
    const unsigned encoders_;   // the encoding threads
    const std::size_t window_;  // the pieces in flight
    std::vector<Slot> slots_;
    // What a piece's codes take at most, and the slots' words for them.
    const std::size_t maxCodeBytes_;
    ThreadsRoom slotsRoom_;

    // One lock for the window's state; each kind of waiter has its own condition, so that a step
    // wakes only the threads it can let go on.
    std::mutex mutex_;
    std::condition_variable encoded_;  // the calling thread, below three threads: a piece was encoded
    // The encoding threads wait for a free slot on this count, without the lock: it goes up when
    // a slot is freed, the end is found or the pass stops. So the writer frees a slot without
    // the lock, which the encoding threads keep busy (doc/performance.md).
    threads::WaitWord claimChanges_{0};
    threads::Failure failure_;
    Keystream keystream_;

    std::uint64_t nextPiece_ = 0;                 // the next piece a thread takes
    std::atomic<std::uint64_t> freedThrough_{0};  // pieces before this one are written (and observed), their slots free
    std::uint64_t knownThrough_ = 0;              // pieces before this one have their start bit
    std::uint64_t nextStartBit_ = 0;              // the start bit of piece knownThrough_
    // The first short piece; written under the lock, read without it by the keystream thread.
    std::atomic<std::uint64_t> lastPiece_{std::numeric_limits<std::uint64_t>::max()};
    std::atomic<bool> sawByteWithoutCode_{false};
    std::atomic<bool> grew_{false};  // or shrank: bytes past the end, or an end before the end
    ParallelPass pass_;
    // Below three threads the calling thread encodes too (see canTake) and waits on `encoded_`;
    // from three on, on the slots' marks.
    const bool helps_;

    // Each encoding thread's buffers, and the calling thread's (the last), from one room. That has
    // room for the longest codes, of which only what the piece's codes take is written, and so
    // only that much is memory the process holds: it is not cleared first (doc/performance.md).
    const std::size_t codesAt_;
    ThreadsRoom buffersRoom_;

    // The writer, from three threads on; with fewer, the calling thread writes as well, so that
    // fewer threads take turns on the cores (doc/performance.md).
    const bool ownWriter_;
    // The observer beside the writer, on a thread of its own, so that its work does not hold up
    // the writer, whose copies into the page cache keep it busy (doc/performance.md).
    const bool ownObserver_;
    // Pieces before these are done with by the sink and by the observer (or there is none).
    std::atomic<std::uint64_t> writtenThrough_{0};
    std::atomic<std::uint64_t> observedThrough_{0};
    std::uint32_t carry_ = 0;  // the stream's last word while it is incomplete: its bytes so far
};

}  // namespace huffcrypt
