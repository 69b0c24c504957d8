#pragma once

// The decoder the tool runs, on the calling thread or on several: the same bytes and the same
// verdict as one StreamDecoder, faster.
//
// The stream is cut into pieces, and each piece is decoded from its first bit, although a code
// may have begun before it: its decoding may be noise for a while. But the decodings of a
// Huffman code fall into step: once two of them meet at the same code boundary, they go on alike.
// So a piece's decoding notes every code boundary in its first windowBits bits, and goes on past
// the piece's end for windowBits more, noting those too. Pieces are joined in order: where the
// true decoding of a piece (which the piece before led into) first meets a boundary the next
// piece's decoding noted, the next piece's symbols from there on are true. When they do not meet
// inside the window (codes all of one length that never fall into step, 5 bits say), the next
// piece is decoded again from the true boundary. Inside a piece the same is done once more: its
// two halves are decoded side by side, a lookup of each in turn, since each lookup waits only for
// the one before it in its own half (doc/performance.md). The decodings inside a piece are in
// PieceLanes.h.
//
// With one thread, the calling thread decodes and joins each piece as its bytes come; with more,
// that many threads decode and a writer thread joins and hands the bytes on. Memory is bounded:
// a fixed number of pieces, each giving at most about 512 KiB, are in flight.
//
// The bytes given may be transformed first (the keystream applied): each piece's words, in
// stream order, in the piece itself, on the calling thread or on a thread of its own.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/ThreadPool.h"
#include "decoder/DecodeTables.h"
#include "decoder/PieceLanes.h"
#include "decoder/StreamDecoder.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {

// How a PieceDecoder runs; all choices give the same bytes.
struct PieceDecoderTuning {
    std::size_t pieceBytes = 0;   // 0: chosen from the shortest code; raised to the window's bytes
    std::uint32_t windowBits = 0;  // 0: kWindowBits
    unsigned lanes = 2;            // 1: each piece in one chain of lookups
};

// What is done to the bytes given before they are decoded: words holds the next stream bytes
// 4n..4n+3 in memory order, each span taking up where the one before stopped, and is changed in
// place into the bytes to decode (the keystream applied).
struct PieceTransform {
    std::function<void(std::span<std::uint32_t> words)> words;  // empty: the bytes are decoded as given
    // From this many decoding threads on, the transform runs on a thread of its own, beside the
    // one that gives the bytes (0: never). @pre 0, or 2 and more.
    unsigned apartFromThreads = 0;
};

class PieceDecoder {
public:
    using Tuning = PieceDecoderTuning;

    static constexpr std::uint32_t kWindowBits = 4096;

    // The most decoding threads, whatever the thread count asked for: the one keystream sets the
    // pace, and with more threads each waited longer for its pieces (doc/performance.md,
    // "Decoding").
    static constexpr unsigned kMostDecodingThreads = 6;

    // Decodes on the calling thread (threads 1) or on `threads` threads (at most
    // kMostDecodingThreads) beside a writer thread, which then calls the sink, in order. @pre as
    // for StreamDecoder; threads 1 to ParallelEncoder::kMaxThreads.
    PieceDecoder(const HuffmanTree& tree, std::uint64_t codeBits, ByteSink sink, unsigned threads,
                 const Tuning& tuning = {}, PieceTransform transform = {});
    ~PieceDecoder();

    // The most times each byte value may be decoded (the counts the tree was built from): a
    // piece whose true symbols would take a value past it is not handed to the sink, nor is
    // anything after it, and finish() gives false. So noise (a wrong key) never gives more bytes
    // than the counts allow. @pre called before decode.
    void limitCounts(const ByteCounts& most) { limits_ = most; }

    // As StreamDecoder::decode. With a transform, the stream must hold no more than the code
    // bits' whole words (more would be transformed out of order: std::logic_error), and a last
    // partial word is not decoded. @throws what a thread threw (the sink's error, say).
    void decode(std::span<const std::uint8_t> streamBytes);

    // For a caller that reads the stream straight into the decoder: where its next bytes go, up
    // to the code bits' whole words; empty when all are in, or after a thread's failure (which
    // decode or finish then throws). Then added(n) for the first n bytes of it, as decode of them.
    std::span<std::uint8_t> room();
    void added(std::size_t bytes);

    // As StreamDecoder::finish; waits for the last piece to be written. @throws as decode.
    bool finish();

    // Whether the transform runs on a thread of its own.
    bool transformsApart() const { return transformsApart_; }

    // Whether the decoding stopped at a byte value decoded more often than limitCounts allows.
    // @pre finish() has returned.
    bool exceededCounts() const { return exceeded_; }

    // How many threads decode: 1 when it decodes on the calling thread.
    unsigned decodingThreads() const { return decodingThreads_; }

    // How often each byte value was written to the sink; complete after finish().
    ByteCounts decodedCounts() const { return counts_; }

    // How many times a piece, or a piece's second half, was decoded again because the
    // decodings did not meet.
    std::uint64_t decodedAgain() const { return decodedAgain_.load(); }

    PieceDecoder(const PieceDecoder&) = delete;
    PieceDecoder& operator=(const PieceDecoder&) = delete;

private:
    using Boundary = PieceBoundary;
    struct Piece {
        // kFull: its bytes are in, for the transform thread.
        enum class State { kFree, kFilling, kFull, kReady, kDecoding, kDecoded };
        State state = State::kFree;
        std::uint64_t index = 0;
        bool last = false;
        // The piece's stream bytes, then the first bytes of the next piece, then 8 zero bytes;
        // in words, for the transform.
        std::unique_ptr<std::uint32_t[]> words;
        std::size_t bytes = 0;
        std::size_t overlap = 0;
        // Its decoding: the first half's symbols from 0, the second half's from secondOffset.
        std::unique_ptr<std::uint8_t[]> symbols;
        bool split = false;  // decoded as two halves
        std::size_t firstEnd = 0;
        std::size_t secondOffset = 0, secondBegin = 0, secondEnd = 0;
        std::vector<Boundary> head;    // the boundaries in the first windowBits bits (first half)
        std::vector<Boundary> tail;    // those from the piece's end on, for windowBits bits (last half)
        std::vector<Boundary> middle;  // the second half's own first boundaries
        std::vector<Boundary> reach;   // the first half's, past the middle
        bool stopped = false;          // a code did not end inside the bits there are
        bool fillIsZero = true;        // the last piece: the bits after the last code are 0
        ByteCounts counts{};  // of the true symbols of both halves
        std::size_t trueFrom = 0;  // the first true symbol: 0 for the first piece, else set by its join

        std::size_t lastEnd() const { return split ? secondEnd : firstEnd; }
        std::uint8_t* stream() { return reinterpret_cast<std::uint8_t*>(words.get()); }
        const std::uint8_t* stream() const { return reinterpret_cast<const std::uint8_t*>(words.get()); }
    };

    Piece& piece(std::uint64_t index) { return pieces_[static_cast<std::size_t>(index % pieces_.size())]; }
    bool stopping() const { return stop_ || failure_.stopped(); }
    void wakeAll();
    // The piece's bytes are all in: transformed and let go here, or handed to the transform
    // thread. @pre the piece is filling_.
    void filled(Piece& full);
    // Transforms the piece's whole words (a last partial word is dropped).
    void transform(Piece& full) const;
    // Hands the piece the bytes of the next one it may decode into, and lets it be decoded.
    void release(Piece& done, const Piece* next);
    // Decodes the piece from bit `start`, noting its head's boundaries if noteHead, and counts
    // its symbols.
    void decodePiece(Piece& piece, std::uint64_t start, bool noteHead) const;
    // Of decodePiece: the second half from the middle and the first half on to meet it.
    void decodeHalves(Piece& piece, const PieceLanes& pieceLanes, LaneState& first, LaneState& second,
                      std::uint64_t middle, std::uint64_t target) const;
    // Of decodePiece: whether the decoding stopped, and the piece's tail (or, for the last piece,
    // whether the codes end where the stream does).
    void endPiece(Piece& piece, const PieceLanes& pieceLanes, const LaneState& first, LaneState& lastLane,
                  std::uint64_t codeLeft) const;
    // Of decodePiece: the counts of the true symbols of both halves.
    static void countSymbols(Piece& piece);
    void decodeThread();
    void writeThread();
    void transformThread();
    // Whether the next piece to write can be joined now. @pre mutex_ held, when threads run.
    bool joinable();
    // Joins and writes the next piece, and lets its place go. @pre joinable().
    // @return false after the last piece.
    bool joinNext();
    // The piece's true symbols up to `end` (of its last half): to the sink and counted.
    void emit(const Piece& piece, std::size_t end);

    DecodeTables tables_;
    std::uint64_t codeBits_;
    ByteSink sink_;
    std::uint32_t windowBits_;
    unsigned lanes_;
    std::size_t pieceBytes_ = 0;
    std::size_t overlapBytes_ = 0;
    std::size_t symbolRoom_ = 0;
    unsigned decodingThreads_ = 1;

    std::uint64_t expectedBytes_;
    std::uint64_t received_ = 0;
    bool extraFillIsZero_ = true;  // the bytes after the last word the code bits need
    PieceTransform transform_;
    bool transformsApart_ = false;
    std::uint64_t piecesFilled_ = 0;        // the pieces given all their bytes
    std::optional<std::uint64_t> filling_;  // the piece that takes the next bytes
    // Without a thread to transform: the full piece before it, waiting for its overlap.
    std::optional<std::uint64_t> waiting_;

    std::vector<Piece> pieces_;
    std::mutex mutex_;
    std::condition_variable readyPieces_;   // the decoding threads wait here
    std::condition_variable decodedPieces_;  // the writer
    std::condition_variable freePieces_;    // the calling thread
    std::condition_variable fullPieces_;    // the transform thread
    bool ended_ = false;  // finish() has handed the transform thread the last piece
    std::uint64_t nextToDecode_ = 0;
    std::uint64_t nextToWrite_ = 0;
    bool broken_ = false;  // the true decoding stopped: nothing after it is written
    bool stop_ = false;
    bool done_ = false;
    bool verdict_ = false;
    ByteCounts counts_{};
    std::optional<ByteCounts> limits_;
    bool exceeded_ = false;
    mutable std::atomic<std::uint64_t> decodedAgain_{0};
    threads::Failure failure_;
    std::optional<threads::Workers> workers_;
};

}  // namespace huffcrypt
