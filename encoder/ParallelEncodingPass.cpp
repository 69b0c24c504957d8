#include "encoder/ParallelEncodingPass.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ByteChecksum.h"
#include "encoder/CodeWriter.h"
#include "encoder/WordEncryption.h"

namespace huffcrypt {

namespace {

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
    // its bytes. The loop of 64-bit words below is slower: its shifts by a count in a register
    // are several operations each on x86 (doc/performance.md).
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

// Waits until piece `index` got as far as `mark` says, or the pass stopped. @return false if it
// stopped. A stop changes every mark (see wakeAll), which wakes the waiter.
bool waitForPiece(threads::WaitWord& mark, std::uint64_t index, const threads::Failure& failure) {
    const auto low = static_cast<std::uint32_t>(index);
    for (std::uint32_t seen = mark.load(std::memory_order_acquire); seen != low;
         seen = mark.load(std::memory_order_acquire)) {
        if (failure.stopped()) return false;
        mark.wait(seen, std::memory_order_acquire);
    }
    return !failure.stopped();
}

// Marks piece `index` as having got as far as `mark` says, after its words are written, and
// wakes the one thread that waits for it, or all (the writer and the observer's thread).
inline void markPiece(threads::WaitWord& mark, std::uint64_t index, bool everyone = false) {
    mark.store(static_cast<std::uint32_t>(index), std::memory_order_release);
    if (everyone) {
        mark.notify_all();
    } else {
        mark.notify_one();
    }
}

// Beside the calling thread (the keystream) one encoding thread fewer than asked for: the
// keystream thread is the one all others wait for, and it needs a core of its own
// (doc/performance.md). From four threads on, an observer's thread takes the place of one more.
unsigned encodersFor(unsigned threads, bool observer) {
    const unsigned spared = threads > 3 && observer ? 2 : 1;
    return std::min(threads > 1 ? threads - spared : 1, kMaxEncodingThreads);
}

// The words a slot holds for codes of maxCodeBytes, placed from any byte of a word on.
std::size_t slotWords(std::size_t maxCodeBytes) { return (3 + maxCodeBytes + 16 + 3) / 4 + 1; }

}  // namespace

ParallelEncodingPass::ParallelEncodingPass(const Reader& read, const CodeTables& tables, const CipherSettings& settings,
                                           const ByteSink& sink, const Progress& progress, const ByteSink& observer,
                                           unsigned threads, const ParallelEncoderTuning& tuning,
                                           std::size_t pieceBytes, std::size_t partBytes)
    : read_(read), tables_(tables), sink_(sink), progress_(progress), observer_(observer), fastLoops_(tuning.fastLoops),
      pieceBytes_(pieceBytes), partBytes_(partBytes), encoders_(encodersFor(threads, static_cast<bool>(observer))),
      window_(2 * encoders_ + 2), slots_(window_),
      maxCodeBytes_(CodeWriter(tables, tuning.fastLoops).maxOutputBytes(pieceBytes)),
      slotsRoom_(window_, 4 * slotWords(maxCodeBytes_)), failure_([this] { wakeAll(); }),
      keystream_(settings, true, tuning.kernel != nullptr ? *tuning.kernel : bestKernel()), helps_(threads <= 2),
      codesAt_((partBytes + 63) / 64 * 64), buffersRoom_(encoders_ + 1, codesAt_ + maxCodeBytes_ + 8),
      ownWriter_(threads > 2), ownObserver_(ownWriter_ && observer) {
    for (std::size_t index = 0; index < window_; ++index) {
        slots_[index].words = reinterpret_cast<std::uint32_t*>(slotsRoom_.part(index));
    }
}

ParallelPass ParallelEncodingPass::run(threads::Pool& pool) {
    {
        // Threads 0 to encoders - 1 encode; thread `encoders`, from three threads on, writes, and
        // thread `encoders + 1` hands the pieces to the observer, where there is one.
        threads::Workers workers(pool, encoders_ + (ownWriter_ ? 1 : 0) + (ownObserver_ ? 1 : 0), failure_,
                                 [this](unsigned thread) { work(thread); });
        try {
            encryptInOrder();
        } catch (...) {
            failure_.record(std::current_exception());
        }
    }
    failure_.rethrow();
    if (sawByteWithoutCode_ || grew_) throw ParallelEncoder::InputChanged();
    finishStream();
    return pass_;
}

void ParallelEncodingPass::work(unsigned thread) {
    if (thread == encoders_) {
        writeInOrder();
    } else if (thread == encoders_ + 1) {
        observeInOrder();
    } else {
        encodePieces(buffersOf(thread));
    }
}

void ParallelEncodingPass::wakeAll() {
    claimChanged(true);
    std::lock_guard lock(mutex_);
    encoded_.notify_all();
    for (Slot& slot : slots_) {
        slot.started.notify_all();
        // No piece has this index: whoever waits on a mark wakes and sees the stop.
        for (threads::WaitWord* mark : {&slot.encodedPiece, &slot.encryptedPiece}) {
            mark->store(Slot::kNoPiece - 1);
            mark->notify_all();
        }
    }
}

void ParallelEncodingPass::claimChanged(bool everyone) {
    claimChanges_.fetch_add(1);
    if (everyone) {
        claimChanges_.notify_all();
    } else {
        claimChanges_.notify_one();
    }
}

// The threads take pieces while the window has room; below three threads, the calling thread
// takes pieces too whenever the next one to encrypt is not ready, so that no more threads run
// than there are cores (doc/performance.md).
bool ParallelEncodingPass::canTake() const { return nextPiece_ <= lastPiece_ && nextPiece_ < freedThrough_ + window_; }

std::span<const std::uint8_t> ParallelEncodingPass::bytesOf(const Slot& slot) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(slot.words), 4 * slot.wholeWords);
}

ParallelEncodingPass::Buffers ParallelEncodingPass::buffersOf(unsigned thread) const {
    return Buffers{buffersRoom_.part(thread), buffersRoom_.part(thread) + codesAt_};
}

void ParallelEncodingPass::encodePieces(Buffers buffers) {
    while (true) {
        // Read before the slots are looked at: a change after that is a new count.
        std::uint32_t seen = claimChanges_.load();
        std::unique_lock lock(mutex_);
        if (stopped() || nextPiece_ > lastPiece_) return;
        if (!canTake()) {
            lock.unlock();
            claimChanges_.wait(seen);
            continue;
        }
        std::uint64_t index = nextPiece_++;
        lock.unlock();
        if (!encodePiece(index, buffers)) return;
    }
}

bool ParallelEncodingPass::encodePiece(std::uint64_t index, Buffers& buffers) {
    Slot& slot = slotOf(index);
    EncodedPiece piece = encodeFromByteBoundary(index, buffers);
    if (!waitForStart(index, slot, piece)) return false;
    place(slot, buffers.codes, piece);
    {
        std::lock_guard lock(mutex_);
        slot.state = Slot::State::kEncoded;
        if (helps_) encoded_.notify_one();
    }
    markPiece(slot.encodedPiece, index);
    return true;
}

ParallelEncodingPass::EncodedPiece ParallelEncodingPass::encodeFromByteBoundary(std::uint64_t index,
                                                                                const Buffers& buffers) {
    // Read, checked and encoded a part at a time (see kPartBytes); encoded before its place is
    // known, from a byte boundary, and moved there by place(). Each part's codes fit in what is
    // left of the room for the piece's.
    std::span<std::uint8_t> buffer(buffers.input, partBytes_);
    ByteChecksum checksum;
    CodeWriter writer(tables_, fastLoops_);
    std::uint8_t* codes = buffers.codes;
    std::size_t codeBytes = 0;
    std::size_t count = readPieceInParts(read_, index, pieceBytes_, buffer, [&](std::span<const std::uint8_t> bytes) {
        checksum.add(bytes);
        codeBytes += writer.encode(bytes, codes + codeBytes);
    });
    codeBytes += writer.finish(codes + codeBytes);
    std::memset(codes + codeBytes, 0, 8);
    if (!writer.allBytesHadCodes()) sawByteWithoutCode_ = true;
    return {count, checksum.value(), codeBytes, writer.bitCount()};
}

bool ParallelEncodingPass::waitForStart(std::uint64_t index, Slot& slot, const EncodedPiece& piece) {
    std::unique_lock lock(mutex_);
    if (index > lastPiece_) {
        // Past the end another piece found: nothing of it goes out.
        if (piece.inputBytes > 0) grew_ = true;
        slot.state = Slot::State::kEncoded;
        slot.index = index;
        slot.inputBytes = 0;
        slot.wholeWords = 0;
        return false;
    }
    if (piece.inputBytes < pieceBytes_ && index < lastPiece_) {
        lastPiece_ = index;
        claimChanged(true);
        for (Slot& other : slots_) other.started.notify_all();
    }
    if (piece.inputBytes > 0) pass_.checksum += PieceChecksum::term(index, piece.checksum);
    pass_.bytes += piece.inputBytes;
    slot.index = index;
    slot.inputBytes = piece.inputBytes;
    slot.bits = piece.bits;
    slot.startKnown = false;
    slot.state = Slot::State::kSized;
    passOnStartBits();
    slot.started.wait(lock, [&] { return stopped() || slot.startKnown || index > lastPiece_; });
    if (stopped()) return false;
    if (!slot.startKnown) {
        // The input ended before this piece after all; bytes here mean it changed.
        if (slot.inputBytes > 0) grew_ = true;
        slot.state = Slot::State::kEncoded;
        return false;
    }
    return true;
}

void ParallelEncodingPass::passOnStartBits() {
    while (knownThrough_ < nextPiece_ && knownThrough_ <= lastPiece_) {
        Slot& known = slotOf(knownThrough_);
        if (known.state != Slot::State::kSized || known.index != knownThrough_) break;
        known.startBit = nextStartBit_;
        known.startKnown = true;
        known.started.notify_one();
        nextStartBit_ += known.bits;
        ++knownThrough_;
    }
}

void ParallelEncodingPass::place(Slot& slot, const std::uint8_t* codes, const EncodedPiece& piece) {
    // The piece's bytes go where they stand in the stream's words: from bit startBit % 8 of byte
    // startBit / 8, which is byte startBit / 8 % 4 of word startBit / 32. The slot keeps its
    // words from piece to piece; the bytes around the piece are cleared.
    std::uint64_t startBit = slot.startBit, endBit = startBit + piece.bits;
    std::size_t lead = static_cast<std::size_t>(startBit / 8 % 4);
    std::size_t written = lead + piece.codeBytes + 8;
    std::size_t wordCount = (lead + piece.codeBytes + 16 + 3) / 4 + 1;
    auto* out = reinterpret_cast<std::uint8_t*>(slot.words);
    std::memset(out, 0, lead);
    copyShifted(codes, piece.codeBytes, static_cast<std::uint32_t>(startBit % 8), out + lead);
    std::memset(out + written, 0, wordCount * 4 - written);
    slot.wholeWords = static_cast<std::size_t>(endBit / 32 - startBit / 32);
}

void ParallelEncodingPass::encryptInOrder() {
    Buffers ownBuffers = buffersOf(encoders_);
    for (std::uint64_t index = 0;; ++index) {
        Slot& slot = slotOf(index);
        if (!waitForEncoded(index, slot, ownBuffers)) return;
        bool last = index == lastPiece_;
        encrypt(slot);
        if (!ownWriter_) {
            if (writeOut(index, slot)) return;
            continue;
        }
        markPiece(slot.encryptedPiece, index, ownObserver_);
        if (last) return;
    }
}

bool ParallelEncodingPass::waitForEncoded(std::uint64_t index, Slot& slot, Buffers& ownBuffers) {
    if (!helps_) return waitForPiece(slot.encodedPiece, index, failure_);
    auto ready = [&] { return slot.state == Slot::State::kEncoded && slot.index == index; };
    for (;;) {
        std::unique_lock lock(mutex_);
        encoded_.wait(lock, [&] { return stopped() || ready() || canTake(); });
        if (stopped()) return false;
        if (ready()) return true;
        // Not ready yet: encode the next piece meanwhile.
        std::uint64_t taken = nextPiece_++;
        lock.unlock();
        encodePiece(taken, ownBuffers);
    }
}

void ParallelEncodingPass::encrypt(Slot& slot) {
    slot.words[0] |= carry_;
    carry_ = slot.words[slot.wholeWords];
    std::span<std::uint32_t> whole(slot.words, slot.wholeWords);
    applyKeystreamToStreamBytes(keystream_, whole);
    progress_(slot.inputBytes);
}

void ParallelEncodingPass::finishStream() {
    if (nextStartBit_ % 32 == 0) return;
    std::array<std::uint32_t, 1> word = {carry_};
    applyKeystreamToStreamBytes(keystream_, word);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(word.data()), 4);
    sink_(bytes);
    if (observer_) observer_(bytes);
}

void ParallelEncodingPass::writeInOrder() {
    for (std::uint64_t index = 0;; ++index) {
        Slot& slot = slotOf(index);
        if (!waitForPiece(slot.encryptedPiece, index, failure_)) return;
        if (writeOut(index, slot)) return;
    }
}

void ParallelEncodingPass::observeInOrder() {
    for (std::uint64_t index = 0;; ++index) {
        Slot& slot = slotOf(index);
        if (!waitForPiece(slot.encryptedPiece, index, failure_)) return;
        observer_(bytesOf(slot));
        observedThrough_ = index + 1;
        release();
        if (index == lastPiece_) return;
    }
}

bool ParallelEncodingPass::writeOut(std::uint64_t index, Slot& slot) {
    sink_(bytesOf(slot));
    if (observer_ && !ownObserver_) observer_(bytesOf(slot));
    // The slot's state stays as its piece left it: the next piece in it sets it anew, under the
    // lock, after it has seen this.
    writtenThrough_ = index + 1;
    release();
    return index == lastPiece_;  // the calling thread frees when it helps: it needs no wake-up
}

void ParallelEncodingPass::release() {
    // Each of the sink's and the observer's threads stores its own count and then reads the
    // other's (both sequentially consistent), so the one that finishes a piece last frees it.
    std::uint64_t done =
        std::min(writtenThrough_.load(), ownObserver_ ? observedThrough_.load() : writtenThrough_.load());
    std::uint64_t freed = freedThrough_.load();
    while (freed < done && !freedThrough_.compare_exchange_weak(freed, done)) {
    }
    if (freed < done) claimChanged(false);
}

}  // namespace huffcrypt
