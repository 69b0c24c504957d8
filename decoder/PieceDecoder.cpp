#include "decoder/PieceDecoder.h"

#include <algorithm>
#include <cstring>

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
                           const Tuning& tuning)
    : tables_(tree), codeBits_(codeBits), sink_(std::move(sink)),
      windowBits_(tuning.windowBits != 0 ? tuning.windowBits : kWindowBits), lanes_(tuning.lanes == 1 ? 1 : 2),
      expectedBytes_(wholeWordBytes(codeBits)), failure_([this] { wakeAll(); }) {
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
    if (threads > 1) {
        workers_.emplace(threads + 1, failure_, [this](unsigned index) {
            if (index == 0) {
                writeThread();
            } else {
                decodeThread();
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
}

void PieceDecoder::decode(std::span<const std::uint8_t> streamBytes) {
    failure_.rethrow();
    if (received_ + streamBytes.size() > expectedBytes_) {
        // More words than the code bits need: more fill, which must be 0 like the rest.
        std::size_t keep = static_cast<std::size_t>(expectedBytes_ - received_);
        for (std::uint8_t byte : streamBytes.subspan(keep)) extraFillIsZero_ &= byte == 0;
        streamBytes = streamBytes.first(keep);
    }
    received_ += streamBytes.size();
    while (!streamBytes.empty()) {
        if (!filling_) {
            // The next piece needs its place: the pieces are let go in order.
            std::uint64_t index = waiting_ ? *waiting_ + 1 : 0;
            Piece& next = piece(index);
            {
                std::unique_lock lock(mutex_);
                freePieces_.wait(lock, [&] { return stopping() || next.state == Piece::State::kFree; });
                if (stopping()) break;
                next.state = Piece::State::kFilling;
            }
            next.index = index;
            next.last = false;
            next.bytes = 0;
            next.overlap = 0;
            if (!next.stream) next.stream = std::make_unique_for_overwrite<std::uint8_t[]>(pieceBytes_ + overlapBytes_ + 8);
            filling_ = index;
        }
        Piece& current = piece(*filling_);
        std::size_t take = std::min(streamBytes.size(), pieceBytes_ - current.bytes);
        std::memcpy(current.stream.get() + current.bytes, streamBytes.data(), take);
        current.bytes += take;
        streamBytes = streamBytes.subspan(take);
        if (current.bytes == pieceBytes_) {
            if (waiting_) release(piece(*waiting_), &current);
            waiting_ = filling_;
            filling_.reset();
        }
    }
    failure_.rethrow();
}

void PieceDecoder::release(Piece& done, const Piece* next) {
    done.overlap = next != nullptr ? std::min(overlapBytes_, next->bytes) : 0;
    if (next != nullptr) std::memcpy(done.stream.get() + done.bytes, next->stream.get(), done.overlap);
    done.last = next == nullptr;
    std::memset(done.stream.get() + done.bytes + done.overlap, 0, 8);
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
    if (filling_) {
        if (waiting_) release(piece(*waiting_), &piece(*filling_));
        release(piece(*filling_), nullptr);
    } else if (waiting_) {
        release(piece(*waiting_), nullptr);
    } else {
        return codeBits_ == 0 && extraFillIsZero_;  // no bytes: right only if there are no code bits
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
    const PieceLanes pieceLanes(tables_, piece.stream.get(), limit);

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
            piece.stopped || DecodeTables::bitsAreZero(piece.stream.get(), lastLane.position, piece.bytes);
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

void PieceDecoder::emit(const Piece& piece, std::size_t end) {
    const std::uint8_t* first = piece.symbols.get();
    const std::uint8_t* last = piece.split ? first + piece.secondOffset : first;
    // The piece's counts, less those of the symbols before the true ones and after `end`.
    ByteCounts counts = piece.counts;
    for (std::size_t i = 0; i < piece.trueFrom; ++i) --counts[first[i]];
    for (std::size_t i = end; i < piece.lastEnd(); ++i) --counts[last[i]];
    if (limits_) {
        for (std::size_t value = 0; value < 256; ++value) {
            if (counts[value] > (*limits_)[value] - counts_[value]) {
                exceeded_ = true;
                broken_ = true;
                return;
            }
        }
    }
    for (std::size_t value = 0; value < 256; ++value) counts_[value] += counts[value];
    auto write = [&](const std::uint8_t* symbols, std::size_t from, std::size_t to) {
        if (to > from) sink_(std::span<const std::uint8_t>(symbols + from, to - from));
    };
    if (piece.split) {
        write(first, piece.trueFrom, piece.firstEnd);
        write(last, piece.secondBegin, end);
    } else {
        write(first, piece.trueFrom, end);
    }
}

bool PieceDecoder::joinable() {
    Piece& current = piece(nextToWrite_);
    Piece& next = piece(nextToWrite_ + 1);
    auto decoded = [](const Piece& p, std::uint64_t i) { return p.state == Piece::State::kDecoded && p.index == i; };
    return decoded(current, nextToWrite_) && (current.last || decoded(next, nextToWrite_ + 1));
}

void PieceDecoder::writeThread() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            decodedPieces_.wait(lock, [&] { return stopping() || joinable(); });
            if (stopping()) return;
        }
        if (!joinNext()) return;
    }
}

bool PieceDecoder::joinNext() {
    Piece& current = piece(nextToWrite_);
    Piece& next = piece(nextToWrite_ + 1);
    if (broken_) {
        // Nothing more is written; the pieces are only let go.
    } else if (current.last) {
        broken_ = current.stopped || !current.fillIsZero;
        if (!broken_) emit(current, current.lastEnd());
    } else if (current.stopped) {
        broken_ = true;
    } else if (auto meeting = firstMeeting(current.tail, next.head)) {
        emit(current, current.tail[meeting->first].symbols);
        next.trueFrom = next.head[meeting->second].symbols;
    } else {
        // They did not meet: the next piece is decoded again from the true boundary.
        emit(current, current.tail.back().symbols);
        decodePiece(next, current.tail.back().bit, false);
        next.trueFrom = 0;
        ++decodedAgain_;
    }
    bool last = current.last;
    {
        std::lock_guard lock(mutex_);
        current.state = Piece::State::kFree;
        if (last) {
            done_ = true;
            verdict_ = !broken_;
        }
    }
    freePieces_.notify_all();
    ++nextToWrite_;
    return !last;
}

}  // namespace huffcrypt
