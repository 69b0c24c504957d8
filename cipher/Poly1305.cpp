// Poly1305 (RFC 8439, section 2.5): the key setup that every path shares, the reference as the
// RFC's section 2.5.1 writes it, and the streaming and piecewise forms on the fast path.

#include "cipher/Poly1305.h"

#include <algorithm>
#include <stdexcept>

#include "cipher/Poly1305Kernel.h"
#include "common/SecureZero.h"

namespace huffcrypt {

namespace poly1305Detail {

// Clamping clears the top four bits of each r word and the low two bits of words 1 to 3, so r
// stays below 2^124. s is taken unchanged.
OneTimeKeyHalves splitOneTimeKey(Poly1305Key key) {
    constexpr std::array<std::uint32_t, 4> clampMask = {0x0fffffff, 0x0ffffffc, 0x0ffffffc, 0x0ffffffc};
    OneTimeKeyHalves halves;
    for (std::size_t i = 0; i < 4; ++i) {
        halves.r[i] = loadLittleEndian32(key.data() + 4 * i) & clampMask[i];
        halves.s[i] = loadLittleEndian32(key.data() + 16 + 4 * i);
    }
    return halves;
}

// The carry out of the last word is dropped, which is the reduction modulo 2^128. For the same
// reason the accumulator's bits 128 and 129 are not needed here.
Poly1305Tag addS(const std::array<std::uint32_t, 4>& aLow, const std::array<std::uint32_t, 4>& s) {
    Poly1305Tag tag;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t sum = static_cast<std::uint64_t>(aLow[i]) + s[i] + carry;
        storeLittleEndian32(tag.data() + 4 * i, static_cast<std::uint32_t>(sum));
        carry = sum >> 32;
    }
    return tag;
}

}  // namespace poly1305Detail

namespace {

using namespace poly1305Detail;

// The reference's numbers: up to 288 bits, least significant 32-bit word first; room for the
// product of two numbers below 2^136.
using Number = std::array<std::uint32_t, 9>;

// P = 2^130 - 5.
constexpr Number kP = {0xFFFFFFFB, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 3, 0, 0, 0, 0};

// The five words not listed are zero-initialized.
Number fromWords(const std::array<std::uint32_t, 4>& words) { return {words[0], words[1], words[2], words[3]}; }

// le_bytes_to_num: the number whose bytes, least significant first, are bytes. @pre at most 17.
Number leBytesToNum(std::span<const std::uint8_t> bytes) {
    Number number{};
    for (std::size_t i = 0; i < bytes.size(); ++i) number[i / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i % 4));
    return number;
}

// A carry out of word 8 is lost, so the sum must stay below 2^288.
Number add(const Number& a, const Number& b) {
    Number sum{};
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < sum.size(); ++i) {
        carry += static_cast<std::uint64_t>(a[i]) + b[i];
        sum[i] = static_cast<std::uint32_t>(carry);
        carry >>= 32;
    }
    return sum;
}

// @pre a >= b.
Number subtract(const Number& a, const Number& b) {
    Number difference{};
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < difference.size(); ++i) {
        std::uint64_t word = static_cast<std::uint64_t>(a[i]) - b[i] - borrow;
        difference[i] = static_cast<std::uint32_t>(word);
        // A negative difference wraps around and sets bit 63, while one that is not negative stays
        // below 2^32. For example, 0 - 1 stores 0xFFFFFFFF and borrows 1 from the next word.
        borrow = word >> 63;
    }
    return difference;
}

// The most significant differing word decides. Equal numbers give true, which lets modP turn P
// itself into 0.
bool isAtLeast(const Number& a, const Number& b) {
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

// @pre the product fits in 288 bits.
Number multiply(const Number& a, const Number& b) {
    Number product{};
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; i + j < product.size(); ++j) {
            // This cannot overflow: (2^32 - 1)^2 plus two more values of at most 2^32 - 1 is at
            // most 2^64 - 1.
            carry += static_cast<std::uint64_t>(a[i]) * b[j] + product[i + j];
            product[i + j] = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
    }
    return product;
}

// x mod P. With x = high 2^130 + low, x = 5 high + low (mod P), as 2^130 = 5 (mod P); that is
// repeated until x is below 2^130, and then x is below 2 P.
Number modP(Number x) {
    const Number five = {5};
    for (;;) {
        Number high{};
        // Shifts right by 130 bits, that is four words and two bits: each result word takes the
        // upper 30 bits of one word and the low 2 bits of the next. The top word has no next one,
        // hence the index check.
        for (std::size_t i = 0; i + 4 < x.size(); ++i) high[i] = x[i + 4] >> 2 | (i + 5 < x.size() ? x[i + 5] << 30 : 0);
        if (high == Number{}) break;
        Number low = x;
        // Bits 128 and 129 still belong to the low part. With x = 2^130 + 7, high is 1 and low is
        // 7, so the next x is 12.
        low[4] &= 3;
        for (std::size_t i = 5; i < low.size(); ++i) low[i] = 0;
        x = add(low, multiply(high, five));
    }
    return isAtLeast(x, kP) ? subtract(x, kP) : x;
}

}  // namespace

// An empty message skips the loop, leaving the accumulator at 0, so its tag is s itself.
Poly1305Tag poly1305Reference(Poly1305Key key, std::span<const std::uint8_t> message) {
    OneTimeKeyHalves halves = splitOneTimeKey(key);
    Number r = fromWords(halves.r);
    Number a{};  // the accumulator
    for (std::size_t start = 0; start < message.size(); start += kPoly1305BlockSize) {
        // The block with the 0x01 byte appended: 17 bytes, or fewer for a short last block.
        std::size_t count = std::min(kPoly1305BlockSize, message.size() - start);
        std::array<std::uint8_t, kPoly1305BlockSize + 1> block{};
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(start), count, block.begin());
        // In a full block this byte has index 16 and adds 2^128; after a 5-byte remainder it adds
        // 2^40. Messages that differ only in trailing zero bytes therefore give different numbers.
        block[count] = 0x01;
        Number n = leBytesToNum(std::span(block).first(count + 1));
        a = add(a, n);
        // The sum is below 2^131 and r below 2^124, so the product fits in the 288 bits multiply
        // can hold.
        a = modP(multiply(r, a));
    }
    Poly1305Tag tag = addS({a[0], a[1], a[2], a[3]}, halves.s);
    secureZero(&halves, sizeof halves);
    secureZero(r.data(), sizeof r);
    secureZero(a.data(), sizeof a);
    return tag;
}

Poly1305Tag poly1305(Poly1305Key key, std::span<const std::uint8_t> message) {
    Poly1305 state(key);
    state.update(message);
    return state.finish();
}

bool tagsEqual(std::span<const std::uint8_t, kPoly1305TagSize> a, std::span<const std::uint8_t, kPoly1305TagSize> b) {
    std::uint32_t difference = 0;
    for (std::size_t i = 0; i < kPoly1305TagSize; ++i) {
        difference |= static_cast<std::uint32_t>(a[i] ^ b[i]);
        // Keeps the compiler from leaving the loop early once a difference is known.
        __asm__("" : "+r"(difference));
    }
    // difference is between 0 and 255. Only 0 wraps to 0xFFFFFFFF when 1 is subtracted and so has
    // bit 8 set; 1 to 255 become 0 to 254, where it is clear. No branch depends on the value.
    return ((difference - 1) >> 8 & 1) == 1;
}

Poly1305Partial::~Poly1305Partial() { secureZero(accumulator.data(), sizeof accumulator); }

Poly1305::Poly1305(Poly1305Key key, const Poly1305Kernel& kernel) : kernel_(&kernel) { setUpKeyState(key_, key); }

Poly1305::~Poly1305() {
    if (finished_) return;  // finish wiped everything
    wipe();
}

// pending_ is included because it can hold message bytes.
void Poly1305::wipe() {
    secureZero(&key_, sizeof key_);
    secureZero(accumulator_.data(), sizeof accumulator_);
    secureZero(pending_.data(), sizeof pending_);
}

// Keeps pendingSize_ below 16 between calls. With 10 bytes pending and 40 arriving, 6 complete the
// pending block, the next 32 go to the kernel directly from the caller's memory, and the last 2
// are buffered.
void Poly1305::update(std::span<const std::uint8_t> bytes) {
    if (finished_) throw std::logic_error("Poly1305::update after finish");
    if (pendingSize_ > 0) {
        std::size_t count = std::min(bytes.size(), kPoly1305BlockSize - pendingSize_);
        std::copy_n(bytes.begin(), count, pending_.begin() + static_cast<std::ptrdiff_t>(pendingSize_));
        pendingSize_ += count;
        bytes = bytes.subspan(count);
        // The input ran out before the block was full, so there is nothing left to process.
        if (pendingSize_ < kPoly1305BlockSize) return;
        kernel_->kernel(accumulator_, key_, pending_.data(), 1);
        ++blockCount_;
        pendingSize_ = 0;
    }
    std::size_t wholeBlocks = bytes.size() / kPoly1305BlockSize;
    kernel_->kernel(accumulator_, key_, bytes.data(), wholeBlocks);
    blockCount_ += wholeBlocks;
    bytes = bytes.subspan(wholeBlocks * kPoly1305BlockSize);
    // Bytes of an earlier block may remain behind the new ones; pendingSize_ tells how many count.
    std::copy(bytes.begin(), bytes.end(), pending_.begin());
    pendingSize_ = bytes.size();
}

Poly1305Partial Poly1305::partial() const {
    if (finished_) throw std::logic_error("Poly1305::partial after finish");
    Poly1305Partial partial;
    partial.accumulator = accumulator_;
    partial.blockCount = blockCount_;
    if (pendingSize_ > 0) {
        // Works on the copied accumulator and leaves pending_ as it is, so later update calls can
        // still complete this block.
        poly1305ShortBlock(partial.accumulator, key_, pending_.data(), pendingSize_);
        ++partial.blockCount;
        partial.endsWithShortBlock = true;
    }
    return partial;
}

Poly1305Tag Poly1305::finish() {
    // partial folds in any short last block and also makes the check that rejects a second finish.
    Poly1305Partial whole = partial();
    std::array<std::uint32_t, 4> reduced = reduceFully(whole.accumulator);
    Poly1305Tag tag = addS(reduced, key_.s);
    secureZero(reduced.data(), sizeof reduced);
    // Must come after addS, which still reads key_.s.
    wipe();
    finished_ = true;
    return tag;
}

Poly1305Pieces::Poly1305Pieces(Poly1305Key key, const Poly1305Kernel& kernel) : kernel_(&kernel) {
    setUpKeyState(key_, key);
}

Poly1305Pieces::~Poly1305Pieces() { secureZero(&key_, sizeof key_); }

// Writes only to a local result, so concurrent calls share nothing but the key they read. A
// 40-byte piece gives two whole blocks and a short one of 8 bytes: blockCount is 3 and
// endsWithShortBlock is set.
Poly1305Partial Poly1305Pieces::piece(std::span<const std::uint8_t> bytes) const {
    Poly1305Partial partial;
    std::size_t wholeBlocks = bytes.size() / kPoly1305BlockSize;
    kernel_->kernel(partial.accumulator, key_, bytes.data(), wholeBlocks);
    partial.blockCount = wholeBlocks;
    std::size_t rest = bytes.size() % kPoly1305BlockSize;
    if (rest > 0) {
        poly1305ShortBlock(partial.accumulator, key_, bytes.data() + wholeBlocks * kPoly1305BlockSize, rest);
        ++partial.blockCount;
        partial.endsWithShortBlock = true;
    }
    return partial;
}

Poly1305Partial Poly1305Pieces::join(const Poly1305Partial& front, const Poly1305Partial& back) const {
    if (front.endsWithShortBlock) {
        throw std::invalid_argument("Poly1305Pieces::join: a piece before the last must be whole 16-byte blocks");
    }
    // Each block after the front multiplies it by r once more. For blocks a and b in separate
    // pieces, front is a r and back is b r; front times r^1 plus back gives a r^2 + b r, the same
    // as one pass over both.
    Limbs26 product = multiplyModP(toLimbs26(front.accumulator), powerOfR(key_, back.blockCount));
    Limbs26 backLimbs = toLimbs26(back.accumulator);
    // Limbs are added without carrying, so a sum may pass 26 bits until fromLimbs26 rebuilds the
    // 64-bit form.
    for (std::size_t i = 0; i < product.size(); ++i) product[i] += backLimbs[i];
    Poly1305Partial joined;
    joined.accumulator = fromLimbs26(product);
    // The total has to cover both sides, since it becomes the exponent of r if this result is
    // later the back of another join.
    joined.blockCount = front.blockCount + back.blockCount;
    joined.endsWithShortBlock = back.endsWithShortBlock;
    secureZero(product.data(), sizeof product);
    secureZero(backLimbs.data(), sizeof backLimbs);
    return joined;
}

Poly1305Tag Poly1305Pieces::tag(const Poly1305Partial& whole) const {
    // Accumulators are only partly reduced, so the same value modulo P can have several forms.
    // Full reduction picks the single one whose low 128 bits give the right tag.
    std::array<std::uint32_t, 4> reduced = reduceFully(whole.accumulator);
    Poly1305Tag tag = addS(reduced, key_.s);
    secureZero(reduced.data(), sizeof reduced);
    return tag;
}

}  // namespace huffcrypt
