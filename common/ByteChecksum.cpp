#include "common/ByteChecksum.h"

#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/ChecksumStripes.h"
#include "common/CpuFeatures.h"

namespace huffcrypt {

namespace checksum {

namespace {

// The high and low halves of the 128-bit product, XORed.
std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) {
    std::uint64_t aLow = a & 0xFFFFFFFF, aHigh = a >> 32, bLow = b & 0xFFFFFFFF, bHigh = b >> 32;
    std::uint64_t lowLow = aLow * bLow, lowHigh = aLow * bHigh, highLow = aHigh * bLow, highHigh = aHigh * bHigh;
    std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFF) + (highLow & 0xFFFFFFFF);
    std::uint64_t low = (middle << 32) | (lowLow & 0xFFFFFFFF);
    std::uint64_t high = highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
    return low ^ high;
}

}  // namespace

std::size_t takeStripesPlain(std::array<std::uint64_t, 8>& laneState, std::size_t stripe, const std::uint8_t* bytes,
                             std::size_t stripeCount) {
    // A local copy: the lanes stay in registers instead of being stored after every byte load
    // that might alias them (doc/performance.md).
    std::array<std::uint64_t, 8> lanes = laneState;
    auto scramble = [&] {
        for (std::size_t i = 0; i < 8; ++i) lanes[i] = ((lanes[i] ^ (lanes[i] >> 47)) ^ kScrambleKeys[i]) * kScramblePrime;
    };
    for (std::size_t taken = 0; taken < stripeCount;) {
        if (stripe == 0 && stripeCount - taken >= kStripesPerBlock) {
            // A whole block: the words are summed apart and added to their neighbour lanes once
            // at its end, which gives the same sums and lets the compiler use vector registers.
            std::array<std::uint64_t, 8> words{};
            for (std::size_t position = 0; position < kStripesPerBlock; ++position, bytes += 64) {
                for (std::size_t i = 0; i < 8; ++i) {
                    std::uint64_t word = loadLittleEndian64(bytes + 8 * i);
                    std::uint64_t keyed = word ^ kStripeKeys[position + i];
                    lanes[i] += (keyed & 0xFFFFFFFF) * (keyed >> 32);
                    words[i] += word;
                }
            }
            for (std::size_t i = 0; i < 8; ++i) lanes[i] += words[i ^ 1];
            scramble();
            taken += kStripesPerBlock;
            continue;
        }
        for (std::size_t i = 0; i < 8; ++i) {
            std::uint64_t word = loadLittleEndian64(bytes + 8 * i);
            std::uint64_t keyed = word ^ kStripeKeys[stripe + i];
            lanes[i] += (keyed & 0xFFFFFFFF) * (keyed >> 32);
            lanes[i ^ 1] += word;
        }
        ++taken;
        bytes += 64;
        if (++stripe == kStripesPerBlock) {
            scramble();
            stripe = 0;
        }
    }
    laneState = lanes;
    return stripe;
}

}  // namespace checksum

const KernelTable<ChecksumStripes>& ByteChecksum::loops() {
    static constexpr ChecksumLoop kLoops[] = {
        {"plain", checksum::takeStripesPlain, everyCpu},
#ifdef HUFFCRYPT_X86_KERNELS
        {"avx2", checksum::takeStripesAvx2, cpu::hasAvx2},
#endif
    };
    static const KernelTable<ChecksumStripes> table(kLoops);
    return table;
}

ByteChecksum::ByteChecksum(const ChecksumLoop& loop) : loop_(loop.kernel) {
    // Any fixed start would do; distinct lanes keep them from moving in step.
    lanes_ = checksum::drawKeys<8>(3);
}

void ByteChecksum::takeStripes(const std::uint8_t* bytes, std::size_t stripeCount) {
    stripe_ = loop_(lanes_, stripe_, bytes, stripeCount);
}

void ByteChecksum::add(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    length_ += bytes.size();
    if (pendingBytes_ > 0) {
        std::size_t take = std::min(bytes.size(), kStripeBytes - pendingBytes_);
        std::memcpy(pending_.data() + pendingBytes_, bytes.data(), take);
        pendingBytes_ += take;
        bytes = bytes.subspan(take);
        if (pendingBytes_ < kStripeBytes) return;
        takeStripes(pending_.data(), 1);
        pendingBytes_ = 0;
    }
    std::size_t stripeCount = bytes.size() / kStripeBytes;
    takeStripes(bytes.data(), stripeCount);
    bytes = bytes.subspan(stripeCount * kStripeBytes);
    std::memcpy(pending_.data(), bytes.data(), bytes.size());
    pendingBytes_ = bytes.size();
}

std::uint64_t ByteChecksum::value() const {
    // The bytes of an incomplete stripe are taken with zeros after them; the length tells those
    // zeros from real ones.
    std::array<std::uint64_t, 8> lanes = lanes_;
    if (pendingBytes_ > 0) {
        std::array<std::uint8_t, kStripeBytes> last{};
        std::memcpy(last.data(), pending_.data(), pendingBytes_);
        checksum::takeStripesPlain(lanes, stripe_, last.data(), 1);
    }
    std::uint64_t result = length_ * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < 4; ++i) {
        result += checksum::foldedProduct(lanes[2 * i] ^ checksum::kScrambleKeys[i],
                                          lanes[2 * i + 1] ^ checksum::kStripeKeys[i]);
    }
    result ^= result >> 37;
    result *= 0x165667919E3779F9ULL;
    return result ^ (result >> 32);
}

std::uint64_t PieceChecksum::term(std::uint64_t index, std::uint64_t pieceChecksum) {
    // splitmix64's finaliser over the checksum and the index, so that moved or swapped pieces
    // give other terms.
    std::uint64_t value = pieceChecksum ^ (index + 1) * 0x9E3779B97F4A7C15ULL;
    value = (value ^ value >> 30) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ value >> 27) * 0x94D049BB133111EBULL;
    return value ^ value >> 31;
}

void PieceChecksum::add(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        std::size_t take = std::min(bytes.size(), kBytes - pieceBytes_);
        piece_.add(bytes.first(take));
        pieceBytes_ += take;
        bytes = bytes.subspan(take);
        if (pieceBytes_ == kBytes) {
            sum_ += term(index_++, piece_.value());
            piece_ = ByteChecksum();
            pieceBytes_ = 0;
        }
    }
}

std::uint64_t PieceChecksum::value() const { return pieceBytes_ == 0 ? sum_ : sum_ + term(index_, piece_.value()); }

}  // namespace huffcrypt
