#include "encoder/ParallelDecoder.h"

#include <algorithm>
#include <cstring>

#include "encoder/ByteHistogram.h"
#include "encoder/CodeTables.h"

namespace huffcrypt {

namespace {

// A piece gives at most about this many symbols, whatever its shortest code.
constexpr std::size_t kMostSymbols = 512 * 1024;
constexpr std::size_t kLargestPiece = 256 * 1024;
constexpr std::size_t kMostPieces = 40;

}  // namespace

ParallelDecoder::ParallelDecoder(const HuffmanTree& tree, std::uint64_t codeBits, Sink sink, unsigned threads,
                                 const Tuning& tuning)
    : tables_(tree), codeBits_(codeBits), sink_(std::move(sink)),
      windowBits_(tuning.windowBits != 0 ? tuning.windowBits : kWindowBits),
      expectedBytes_(wholeWordBytes(codeBits)), failure_([this] { wakeAll(); }) {
    // A piece's decoding runs windowBits past its end, and its last code may reach as far again
    // as the longest code.
    overlapBytes_ = windowBits_ / 8 + (tables_.longest() + 7) / 8 + 8;
    std::size_t bytes = tuning.pieceBytes != 0 ? tuning.pieceBytes
                                               : std::min(kLargestPiece, kMostSymbols / 8 * tables_.shortest());
    pieceBytes_ = (std::max(bytes, overlapBytes_) + 3) / 4 * 4;
    symbolRoom_ = 8 * (pieceBytes_ + overlapBytes_) / tables_.shortest() + 4 * DecodeTables::kStepBytes;
    threads = std::max(threads, 1U);
    pieces_ = std::vector<Piece>(std::clamp<std::size_t>(2 * std::size_t{threads} + 2, 4, kMostPieces));
    workers_.emplace(threads + 1, failure_, [this](unsigned index) {
        if (index == 0) {
            writeThread();
        } else {
            decodeThread();
        }
    });
}

ParallelDecoder::~ParallelDecoder() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wakeAll();
    workers_.reset();
}

void ParallelDecoder::wakeAll() {
    // Taking the lock first: a thread between its check and its wait gets the wake-up.
    { std::lock_guard lock(mutex_); }
    readyPieces_.notify_all();
    decodedPieces_.notify_all();
    freePieces_.notify_all();
}

void ParallelDecoder::decode(std::span<const std::uint8_t> streamBytes) {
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
            // The next piece needs its place: the writer frees them in order.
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

void ParallelDecoder::release(Piece& done, const Piece* next) {
    done.overlap = next != nullptr ? std::min(overlapBytes_, next->bytes) : 0;
    if (next != nullptr) std::memcpy(done.stream.get() + done.bytes, next->stream.get(), done.overlap);
    done.last = next == nullptr;
    std::memset(done.stream.get() + done.bytes + done.overlap, 0, 8);
    {
        std::lock_guard lock(mutex_);
        done.state = Piece::State::kReady;
    }
    readyPieces_.notify_one();
}

bool ParallelDecoder::finish() {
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

void ParallelDecoder::decodeThread() {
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

void ParallelDecoder::decodePiece(Piece& piece, std::uint64_t start, bool noteHead) const {
    if (!piece.symbols) piece.symbols = std::make_unique_for_overwrite<std::uint8_t[]>(symbolRoom_);
    const std::uint8_t* data = piece.stream.get();
    std::uint8_t* out = piece.symbols.get();
    const std::uint64_t pieceBits = 8 * std::uint64_t{piece.bytes};
    const std::uint64_t codeLeft = codeBits_ - 8 * std::uint64_t{pieceBytes_} * piece.index;
    // No code may end past limit; the decoding runs to target, then on to the tail.
    const std::uint64_t limit = std::min(8 * std::uint64_t{piece.bytes + piece.overlap}, codeLeft);
    const std::uint64_t target = piece.last ? limit : std::min(pieceBits, limit);
    std::size_t produced = 0;
    std::uint64_t position = start;
    piece.head.clear();
    piece.tail.clear();
    piece.stopped = false;
    piece.fillIsZero = true;
    auto decodeOne = [&] {
        std::uint8_t symbol = 0;
        std::uint32_t length = tables_.decodeOne(data, position, limit - position, symbol);
        if (length == 0) return false;
        out[produced++] = symbol;
        position += length;
        return true;
    };
    if (noteHead) {
        while (!piece.stopped && position < windowBits_ && position < target) {
            piece.head.push_back({position, produced});
            piece.stopped = !decodeOne();
        }
    }
    while (!piece.stopped && position < target) {
        if (tables_.everyCodeIsAByte() && position % 8 == 0) {
            // Each whole byte up to the target is replaced.
            std::size_t count = static_cast<std::size_t>((target - position) / 8);
            tables_.replaceBytes(data + position / 8, count, out + produced);
            produced += count;
            position += 8 * std::uint64_t{count};
        }
        if (position + DecodeTables::kStepBits <= target) {
            position = tables_.decodeShortCodes(data, position, target - DecodeTables::kStepBits, out, produced,
                                                symbolRoom_);
        }
        if (position < target) piece.stopped = !decodeOne();
    }
    if (piece.last) {
        // The stream ends here: the codes end at the code bits, and the bits after them are 0.
        piece.stopped = piece.stopped || position != codeLeft;
        piece.fillIsZero = piece.stopped || DecodeTables::bitsAreZero(data, position, piece.bytes);
    } else if (!piece.stopped) {
        // On into the next piece, noting each boundary, for the writer to find where this
        // decoding meets the next piece's.
        for (;;) {
            piece.tail.push_back({position - pieceBits, produced});
            if (position >= pieceBits + windowBits_ || position >= limit || !decodeOne()) break;
        }
    }
    piece.endBit = position;
    piece.symbolCount = produced;
    ByteHistogram histogram;
    histogram.add(std::span<const std::uint8_t>(out, produced));
    piece.counts = histogram.counts();
}

void ParallelDecoder::emit(const Piece& piece, std::size_t end) {
    const std::uint8_t* symbols = piece.symbols.get();
    // The piece's counts, less those of the symbols before and after the true ones.
    std::array<std::uint64_t, 256> counts = piece.counts;
    for (std::size_t i = 0; i < piece.trueFrom; ++i) --counts[symbols[i]];
    for (std::size_t i = end; i < piece.symbolCount; ++i) --counts[symbols[i]];
    for (std::size_t value = 0; value < 256; ++value) counts_[value] += counts[value];
    if (end > piece.trueFrom) sink_(std::span<const std::uint8_t>(symbols + piece.trueFrom, end - piece.trueFrom));
}

void ParallelDecoder::writeThread() {
    bool broken = false;  // the true decoding stopped: nothing after it is written
    for (std::uint64_t index = 0;; ++index) {
        Piece& current = piece(index);
        Piece& next = piece(index + 1);
        {
            std::unique_lock lock(mutex_);
            auto decoded = [&](const Piece& p, std::uint64_t i) {
                return p.state == Piece::State::kDecoded && p.index == i;
            };
            decodedPieces_.wait(lock, [&] {
                return stopping() || (decoded(current, index) && (current.last || decoded(next, index + 1)));
            });
            if (stopping()) return;
        }
        if (index == 0) current.trueFrom = 0;
        if (broken) {
            // Nothing more is written; the pieces are only let go.
        } else if (current.last) {
            broken = current.stopped || !current.fillIsZero;
            if (!broken) emit(current, current.symbolCount);
        } else if (current.stopped) {
            broken = true;
        } else {
            // The first boundary of this piece's true decoding that the next piece's decoding
            // noted too; both lists go up.
            const std::vector<Boundary>& tail = current.tail;
            const std::vector<Boundary>& head = next.head;
            std::size_t t = 0, h = 0;
            while (t < tail.size() && h < head.size() && tail[t].bit != head[h].bit) {
                if (tail[t].bit < head[h].bit) {
                    ++t;
                } else {
                    ++h;
                }
            }
            if (t < tail.size() && h < head.size()) {
                emit(current, tail[t].symbols);
                next.trueFrom = head[h].symbols;
            } else {
                // They did not meet: the next piece is decoded again from the true boundary.
                emit(current, tail.back().symbols);
                decodePiece(next, tail.back().bit, false);
                next.trueFrom = 0;
                ++decodedAgain_;
            }
        }
        bool last = current.last;
        {
            std::lock_guard lock(mutex_);
            current.state = Piece::State::kFree;
            if (last) {
                done_ = true;
                verdict_ = !broken;
            }
        }
        freePieces_.notify_all();
        if (last) return;
    }
}

}  // namespace huffcrypt
