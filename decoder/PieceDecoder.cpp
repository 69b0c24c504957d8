#include "decoder/PieceDecoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "encoder/ByteHistogram.h"
#include "encoder/CodeTables.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {

namespace {

// A piece gives at most about this many symbols, whatever its shortest code.
constexpr std::size_t kMostSymbols = 512 * 1024;
constexpr std::size_t kLargestPiece = 256 * 1024;
constexpr std::size_t kMostPieces = 40;

}  // namespace

PieceDecoder::PieceDecoder(const HuffmanTree& tree, std::uint64_t codeBits, ByteSink sink, unsigned threads,
                           const Tuning& tuning, PieceTransform transform)
    : tables_(tree), codeBits_(codeBits), sink_(std::move(sink)),
      windowBits_(tuning.windowBits != 0 ? tuning.windowBits : kWindowBits), lanes_(tuning.lanes == 1 ? 1 : 2),
      expectedBytes_(wholeWordBytes(codeBits)), transform_(std::move(transform)), failure_([this] { wakeAll(); }) {
    // A piece's decoding runs windowBits past its end, and its last code may reach as far again
    // as the longest code.
    overlapBytes_ = windowBits_ / 8 + (tables_.longest() + 7) / 8 + 8;
    std::size_t bytes = tuning.pieceBytes != 0 ? tuning.pieceBytes
                                               : std::min(kLargestPiece, kMostSymbols / 8 * tables_.shortest());
    pieceBytes_ = (std::max(bytes, overlapBytes_) + 3) / 4 * 4;
    // Both halves' symbols, the first half's reach past the middle counted twice.
    symbolRoom_ = (8 * (pieceBytes_ + overlapBytes_) + windowBits_ + tables_.longest()) / tables_.shortest() +
                  16 * DecodeTables::kStepBytes;
    // No more decoding threads than the stream has pieces: one of a single piece is decoded on
    // the caller's thread, with no thread to make.
    const std::uint64_t streamPieces = expectedBytes_ == 0 ? 1 : (expectedBytes_ - 1) / pieceBytes_ + 1;
    threads = static_cast<unsigned>(std::min<std::uint64_t>(std::clamp(threads, 1U, kMostDecodingThreads), streamPieces));
    pieces_ = std::vector<Piece>(threads == 1 ? 4 : std::clamp<std::size_t>(2 * std::size_t{threads} + 2, 4, kMostPieces));
    decodingThreads_ = threads;
    transformsApart_ = transform_.words && transform_.apartFromThreads != 0 && threads > 1 &&
                       threads >= transform_.apartFromThreads;
    if (threads > 1) {
        workers_.emplace(threads + 1 + (transformsApart_ ? 1 : 0), failure_, [this, threads](unsigned index) {
            if (index == 0) {
                writeThread();
            } else if (index <= threads) {
                decodeThread();
            } else {
                transformThread();
            }
        });
    }
}

PieceDecoder::~PieceDecoder() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wakeAll();
    workers_.reset();
}

void PieceDecoder::wakeAll() {
    // Taking the lock first: a thread between its check and its wait gets the wake-up.
    { std::lock_guard lock(mutex_); }
    readyPieces_.notify_all();
    decodedPieces_.notify_all();
    freePieces_.notify_all();
    fullPieces_.notify_all();
}

void PieceDecoder::decode(std::span<const std::uint8_t> streamBytes) {
    failure_.rethrow();
    if (received_ + streamBytes.size() > expectedBytes_) {
        if (transform_.words) throw std::logic_error("PieceDecoder: more bytes than the code bits' words, with a transform");
        // More words than the code bits need: more fill, which must be 0 like the rest.
        std::size_t keep = static_cast<std::size_t>(expectedBytes_ - received_);
        for (std::uint8_t byte : streamBytes.subspan(keep)) extraFillIsZero_ &= byte == 0;
        streamBytes = streamBytes.first(keep);
    }
    while (!streamBytes.empty()) {
        std::span<std::uint8_t> into = room();
        if (into.empty()) break;
        std::size_t take = std::min(streamBytes.size(), into.size());
        std::memcpy(into.data(), streamBytes.data(), take);
        added(take);
        streamBytes = streamBytes.subspan(take);
    }
    failure_.rethrow();
}

std::span<std::uint8_t> PieceDecoder::room() {
    if (received_ == expectedBytes_) return {};
    if (!filling_) {
        // The next piece needs its place: the pieces are let go in order.
        std::uint64_t index = piecesFilled_;
        Piece& next = piece(index);
        {
            std::unique_lock lock(mutex_);
            freePieces_.wait(lock, [&] { return stopping() || next.state == Piece::State::kFree; });
            if (stopping()) return {};
            next.state = Piece::State::kFilling;
        }
        next.index = index;
        next.last = false;
        next.bytes = 0;
        next.overlap = 0;
        if (!next.words) next.words = std::make_unique_for_overwrite<std::uint32_t[]>((pieceBytes_ + overlapBytes_ + 8 + 3) / 4);
        filling_ = index;
    }
    Piece& current = piece(*filling_);
    auto left = static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes_ - current.bytes, expectedBytes_ - received_));
    return std::span(current.stream() + current.bytes, left);
}

void PieceDecoder::added(std::size_t bytes) {
    Piece& current = piece(*filling_);
    current.bytes += bytes;
    received_ += bytes;
    if (current.bytes == pieceBytes_) filled(current);
}

void PieceDecoder::filled(Piece& full) {
    filling_.reset();
    if (transformsApart_) {
        {
            std::lock_guard lock(mutex_);
            full.state = Piece::State::kFull;
            ++piecesFilled_;
        }
        fullPieces_.notify_one();
        return;
    }
    ++piecesFilled_;
    transform(full);
    if (waiting_) release(piece(*waiting_), &full);
    waiting_ = full.index;
}

void PieceDecoder::transform(Piece& full) const {
    if (!transform_.words) return;
    full.bytes = full.bytes / 4 * 4;  // a last partial word is not the stream's
    transform_.words(std::span(full.words.get(), full.bytes / 4));
}

void PieceDecoder::transformThread() {
    // Each piece transformed in order; the one before it, waiting for the overlap, let go then.
    std::optional<std::uint64_t> before;
    for (std::uint64_t index = 0;; ++index) {
        Piece& next = piece(index);
        bool end = false;
        {
            std::unique_lock lock(mutex_);
            fullPieces_.wait(lock, [&] {
                return stopping() || (next.state == Piece::State::kFull && next.index == index) ||
                       (ended_ && index == piecesFilled_);
            });
            if (stopping()) return;
            end = ended_ && index == piecesFilled_;
        }
        if (end) {
            if (before) release(piece(*before), nullptr);
            return;
        }
        transform(next);
        if (before) release(piece(*before), &next);
        before = index;
    }
}

void PieceDecoder::release(Piece& done, const Piece* next) {
    done.overlap = next != nullptr ? std::min(overlapBytes_, next->bytes) : 0;
    if (next != nullptr) std::memcpy(done.stream() + done.bytes, next->stream(), done.overlap);
    done.last = next == nullptr;
    std::memset(done.stream() + done.bytes + done.overlap, 0, 8);
    if (!workers_) {
        // One thread: decoded here and now, and joined as far as it can be.
        decodePiece(done, 0, done.index != 0);
        done.state = Piece::State::kDecoded;
        while (joinable() && joinNext()) {
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        done.state = Piece::State::kReady;
    }
    readyPieces_.notify_one();
}

bool PieceDecoder::finish() {
    failure_.rethrow();
    if (piecesFilled_ == 0 && !filling_) {
        return codeBits_ == 0 && extraFillIsZero_;  // no bytes: right only if there are no code bits
    }
    if (transformsApart_) {
        // The transform thread lets the last piece go.
        {
            std::lock_guard lock(mutex_);
            if (filling_) {
                piece(*filling_).state = Piece::State::kFull;
                ++piecesFilled_;
            }
            ended_ = true;
        }
        fullPieces_.notify_one();
    } else if (filling_) {
        Piece& current = piece(*filling_);
        transform(current);
        if (waiting_) release(piece(*waiting_), &current);
        release(current, nullptr);
    } else {
        release(piece(*waiting_), nullptr);
    }
    filling_.reset();
    waiting_.reset();
    {
        std::unique_lock lock(mutex_);
        freePieces_.wait(lock, [&] { return stopping() || done_; });
    }
    failure_.rethrow();
    return verdict_ && extraFillIsZero_;
}

void PieceDecoder::decodeThread() {
    for (;;) {
        Piece* next = nullptr;
        {
            std::unique_lock lock(mutex_);
            readyPieces_.wait(lock, [&] {
                Piece& candidate = piece(nextToDecode_);
                return stopping() ||
                       (candidate.state == Piece::State::kReady && candidate.index == nextToDecode_);
            });
            if (stopping()) return;
            next = &piece(nextToDecode_++);
            next->state = Piece::State::kDecoding;
        }
        // Another piece may be ready too.
        readyPieces_.notify_one();
        decodePiece(*next, 0, next->index != 0);
        {
            std::lock_guard lock(mutex_);
            next->state = Piece::State::kDecoded;
        }
        decodedPieces_.notify_one();
    }
}

void PieceDecoder::decodePiece(Piece& piece, std::uint64_t start, bool noteHead) const {
    if (!piece.symbols) piece.symbols = std::make_unique_for_overwrite<std::uint8_t[]>(symbolRoom_);
    const std::uint64_t pieceBits = 8 * std::uint64_t{piece.bytes};
    const std::uint64_t codeLeft = codeBits_ - 8 * std::uint64_t{pieceBytes_} * piece.index;
    // No code may end past limit; the decoding runs to target, then on to the tail.
    const std::uint64_t limit = std::min(8 * std::uint64_t{piece.bytes + piece.overlap}, codeLeft);
    const std::uint64_t target = piece.last ? limit : std::min(pieceBits, limit);
    const PieceLanes pieceLanes(tables_, piece.stream(), limit);

    LaneState first{start, piece.symbols.get(), symbolRoom_};
    const std::uint64_t middle = 8 * std::uint64_t{piece.bytes / 2 / 4 * 4};
    piece.split = lanes_ == 2 && start + 2 * std::uint64_t{windowBits_} <= middle &&
                  middle + 2 * std::uint64_t{windowBits_} <= target;
    if (noteHead) {
        pieceLanes.note(first, 0, std::min<std::uint64_t>(windowBits_, piece.split ? middle : target), piece.head);
    } else {
        piece.head.clear();
    }
    LaneState second{middle, nullptr, 0};
    if (!piece.split) {
        pieceLanes.run(first, target);
    } else {
        decodeHalves(piece, pieceLanes, first, second, middle, target);
    }
    endPiece(piece, pieceLanes, first, piece.split ? second : first, codeLeft);
    piece.firstEnd = first.produced;
    if (piece.split) piece.secondEnd = second.produced;
    countSymbols(piece);
}

void PieceDecoder::decodeHalves(Piece& piece, const PieceLanes& pieceLanes, LaneState& first, LaneState& second,
                                std::uint64_t middle, std::uint64_t target) const {
    // The second half from the middle, noting its first boundaries; the first half on past the
    // middle, noting its own, until they meet.
    first.room = static_cast<std::size_t>((middle + windowBits_ + tables_.longest()) / tables_.shortest()) +
                 8 * DecodeTables::kStepBytes;
    piece.secondOffset = first.room;
    second = {middle, piece.symbols.get() + first.room, symbolRoom_ - first.room};
    pieceLanes.note(second, middle, std::min<std::uint64_t>(middle + windowBits_, target), piece.middle);
    pieceLanes.runTwo(first, middle, second, target);
    if (!first.stopped) pieceLanes.note(first, middle, middle + windowBits_, piece.reach);
    std::optional<std::pair<std::size_t, std::size_t>> meeting = firstMeeting(piece.reach, piece.middle);
    if (first.stopped) {
        piece.secondBegin = 0;
    } else if (meeting) {
        first.produced = piece.reach[meeting->first].symbols;
        piece.secondBegin = piece.middle[meeting->second].symbols;
    } else {
        // They did not meet: the second half again, from the first half's last boundary.
        first.produced = piece.reach.back().symbols;
        second = {middle + piece.reach.back().bit, second.out, second.room};
        pieceLanes.run(second, target);
        piece.secondBegin = 0;
        ++decodedAgain_;
    }
}

void PieceDecoder::endPiece(Piece& piece, const PieceLanes& pieceLanes, const LaneState& first,
                            LaneState& lastLane, std::uint64_t codeLeft) const {
    piece.stopped = first.stopped || lastLane.stopped;
    if (piece.last) {
        // The stream ends here: the codes end at the code bits, and the bits after them are 0.
        piece.stopped = piece.stopped || lastLane.position != codeLeft;
        piece.fillIsZero =
            piece.stopped || DecodeTables::bitsAreZero(piece.stream(), lastLane.position, piece.bytes);
    } else if (!piece.stopped) {
        // On into the next piece, noting each boundary, for the join to find where this
        // decoding meets the next piece's.
        const std::uint64_t pieceBits = 8 * std::uint64_t{piece.bytes};
        pieceLanes.note(lastLane, pieceBits, pieceBits + windowBits_, piece.tail);
    }
}

void PieceDecoder::countSymbols(Piece& piece) {
    const std::uint8_t* first = piece.symbols.get();
    ByteHistogram histogram;
    histogram.add(std::span<const std::uint8_t>(first, piece.firstEnd));
    if (piece.split) {
        const std::uint8_t* second = first + piece.secondOffset;
        histogram.add(std::span<const std::uint8_t>(second + piece.secondBegin, piece.secondEnd - piece.secondBegin));
    }
    piece.counts = histogram.counts();
}

}  // namespace huffcrypt
