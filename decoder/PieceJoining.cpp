// The PieceDecoder's join (see PieceDecoder.h): the decoded pieces in order, each piece's true
// symbols from where the decoding of the piece before met its own, counted and handed to the sink.

#include "decoder/PieceDecoder.h"

namespace huffcrypt {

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
