#pragma once

// Decoding on several threads, with the same bytes and the same verdict as one StreamDecoder.
//
// The stream is cut into pieces, and a thread decodes each piece from its first bit, although a
// code may have begun before it: the thread may decode noise for a while. But the decodings of
// a Huffman code fall into step: once two of them meet at the same code boundary, they go on
// alike. So a piece's decoding notes every code boundary in its first windowBits bits, and goes
// on past the piece's end for windowBits more, noting those too. The writer thread takes the
// pieces in order: where the true decoding of a piece (which the piece before led into) first
// meets a boundary the next piece's decoding noted, the next piece's symbols from there on are
// true. When they do not meet inside the window (codes all of one length that never fall into
// step, 5 bits say), the writer decodes that piece again itself from the true boundary. Memory
// is bounded: a fixed number of pieces, each giving at most about 512 KiB, are in flight.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "encoder/DecodeTables.h"
#include "encoder/StreamDecoder.h"
#include "encoder/Workers.h"

namespace huffcrypt {

// How a ParallelDecoder runs; all choices give the same bytes.
struct ParallelDecoderTuning {
    std::size_t pieceBytes = 0;   // 0: chosen from the shortest code; raised to the window's bytes
    std::uint32_t windowBits = 0;  // 0: kWindowBits
};

class ParallelDecoder {
public:
    // Called on the writer thread, in order.
    using Sink = StreamDecoder::Sink;
    using Tuning = ParallelDecoderTuning;

    static constexpr std::uint32_t kWindowBits = 4096;

    // Decodes on `threads` threads (1 to ParallelEncoder::kMaxThreads) beside a writer thread.
    // @pre as for StreamDecoder.
    ParallelDecoder(const HuffmanTree& tree, std::uint64_t codeBits, Sink sink, unsigned threads,
                    const Tuning& tuning = {});
    ~ParallelDecoder();

    // As StreamDecoder::decode. @throws what a thread threw (the sink's error, say).
    void decode(std::span<const std::uint8_t> streamBytes);

    // As StreamDecoder::finish; waits for the last piece to be written. @throws as decode.
    bool finish();

    // How often each byte value was written to the sink; complete after finish().
    std::array<std::uint64_t, 256> decodedCounts() const { return counts_; }

    // How many pieces the writer decoded again because the decodings did not meet.
    std::uint64_t piecesDecodedAgain() const { return decodedAgain_; }

    ParallelDecoder(const ParallelDecoder&) = delete;
    ParallelDecoder& operator=(const ParallelDecoder&) = delete;

private:
    struct Boundary {
        std::uint64_t bit;      // from the piece's first bit
        std::size_t symbols;    // decoded before it
    };
    struct Piece {
        enum class State { kFree, kFilling, kReady, kDecoding, kDecoded };
        State state = State::kFree;
        std::uint64_t index = 0;
        bool last = false;
        // The piece's stream bytes, then the first bytes of the next piece, then 8 zero bytes.
        std::unique_ptr<std::uint8_t[]> stream;
        std::size_t bytes = 0;
        std::size_t overlap = 0;
        // Its decoding.
        std::unique_ptr<std::uint8_t[]> symbols;
        std::size_t symbolCount = 0;
        std::vector<Boundary> head;  // the boundaries in the first windowBits bits
        std::vector<Boundary> tail;  // those from the piece's end on, for windowBits bits
        bool stopped = false;        // a code did not end inside the bits there are
        bool fillIsZero = true;      // the last piece: the bits after the last code are 0
        std::uint64_t endBit = 0;
        std::array<std::uint64_t, 256> counts{};
        std::size_t trueFrom = 0;  // the first true symbol, once the piece before is joined
    };

    Piece& piece(std::uint64_t index) { return pieces_[static_cast<std::size_t>(index % pieces_.size())]; }
    bool stopping() const { return stop_ || failure_.stopped(); }
    void wakeAll();
    // Hands the piece the bytes of the next one it may decode into, and lets it be decoded.
    void release(Piece& done, const Piece* next);
    void decodePiece(Piece& piece, std::uint64_t start, bool noteHead) const;
    void decodeThread();
    void writeThread();
    // The piece's true symbols up to `end`: to the sink and counted.
    void emit(const Piece& piece, std::size_t end);

    DecodeTables tables_;
    std::uint64_t codeBits_;
    Sink sink_;
    std::size_t pieceBytes_;
    std::uint32_t windowBits_;
    std::size_t overlapBytes_;
    std::size_t symbolRoom_;

    std::uint64_t expectedBytes_;
    std::uint64_t received_ = 0;
    bool extraFillIsZero_ = true;  // the bytes after the last word the code bits need
    std::optional<std::uint64_t> filling_;  // the piece that takes the next bytes
    std::optional<std::uint64_t> waiting_;  // the full piece before it, waiting for its overlap

    std::vector<Piece> pieces_;
    std::mutex mutex_;
    std::condition_variable readyPieces_;   // the decoding threads wait here
    std::condition_variable decodedPieces_;  // the writer
    std::condition_variable freePieces_;    // the calling thread
    std::uint64_t nextToDecode_ = 0;
    bool stop_ = false;
    bool done_ = false;
    bool verdict_ = false;
    std::array<std::uint64_t, 256> counts_{};
    std::uint64_t decodedAgain_ = 0;
    threads::Failure failure_;
    std::optional<threads::Workers> workers_;
};

}  // namespace huffcrypt
