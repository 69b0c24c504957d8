#include "decoder/StreamDecoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace huffcrypt {

namespace {

constexpr std::size_t kOutputBytes = 64 * 1024;

}  // namespace

StreamDecoder::StreamDecoder(const HuffmanTree& tree, std::uint64_t codeBits, ByteSink sink)
    : tables_(tree), codeBits_(codeBits), sink_(std::move(sink)), pending_(8, 0), out_(kOutputBytes + 8) {}

void StreamDecoder::flushOutput() {
    if (outBytes_ == 0) return;
    std::span<const std::uint8_t> bytes(out_.data(), outBytes_);
    decoded_.add(bytes);
    sink_(bytes);
    outBytes_ = 0;
}

void StreamDecoder::decode(std::span<const std::uint8_t> streamBytes) {
    if (broken_) return;
    // The bytes already decoded go; the rest moves to the front, the new bytes after it.
    std::size_t consumed = static_cast<std::size_t>(bitPosition_ / 8);
    std::size_t rest = pendingBytes_ - consumed;
    if (pending_.size() < rest + streamBytes.size() + 8) pending_.resize(rest + streamBytes.size() + 8);
    std::memmove(pending_.data(), pending_.data() + consumed, rest);
    std::memcpy(pending_.data() + rest, streamBytes.data(), streamBytes.size());
    pendingBytes_ = rest + streamBytes.size();
    std::memset(pending_.data() + pendingBytes_, 0, 8);
    bitPosition_ -= 8 * std::uint64_t{consumed};
    run(false);
}

void StreamDecoder::run(bool atEnd) {
    const std::uint8_t* data = pending_.data();
    const std::uint64_t available = 8 * std::uint64_t{pendingBytes_};
    std::uint8_t* out = out_.data();
    while (bitsDone_ < codeBits_) {
        // Every code a byte: each whole stream byte at hand is replaced.
        if (tables_.everyCodeIsAByte() && bitPosition_ % 8 == 0) {
            std::size_t from = static_cast<std::size_t>(bitPosition_ / 8);
            std::size_t count = std::min({static_cast<std::size_t>(pendingBytes_ - from), kOutputBytes - outBytes_,
                                          static_cast<std::size_t>((codeBits_ - bitsDone_) / 8)});
            tables_.replaceBytes(data + from, count, out + outBytes_);
            outBytes_ += count;
            bitPosition_ += 8 * std::uint64_t{count};
            bitsDone_ += 8 * std::uint64_t{count};
        }
        // The fast way, while its steps cannot reach the end of the bytes at hand or of the code
        // bits.
        if (bitPosition_ + 64 <= available && bitsDone_ + DecodeTables::kStepBits <= codeBits_) {
            const std::uint64_t end =
                std::min(available - 64, bitPosition_ + (codeBits_ - bitsDone_) - DecodeTables::kStepBits);
            std::uint64_t position = tables_.decodeShortCodes(data, bitPosition_, end, out, outBytes_, kOutputBytes);
            bitsDone_ += position - bitPosition_;
            bitPosition_ = position;
        }
        if (outBytes_ + 3 * DecodeTables::kStepBytes > kOutputBytes) flushOutput();
        if (bitsDone_ >= codeBits_) break;
        // The careful way, one code: the bits it needs must be at hand, or the stream at its end.
        std::uint64_t left = available - bitPosition_;
        if (!atEnd && left < std::uint64_t{tables_.longest()} + 64) return;
        std::uint8_t symbol = 0;
        std::uint32_t length = tables_.decodeOne(data, bitPosition_, std::min(codeBits_ - bitsDone_, left), symbol);
        if (length == 0) {
            broken_ = true;
            return;
        }
        out[outBytes_++] = symbol;
        bitPosition_ += length;
        bitsDone_ += length;
    }
    if (bitsDone_ > codeBits_) {
        broken_ = true;
        return;
    }
    // The bits after the last code are fill, and must be 0.
    if (bitsDone_ == codeBits_ && bitPosition_ < available) {
        fillIsZero_ = fillIsZero_ && DecodeTables::bitsAreZero(data, bitPosition_, pendingBytes_);
        bitPosition_ = available;
    }
}

bool StreamDecoder::finish() {
    if (!broken_) run(true);
    flushOutput();
    return !broken_ && bitsDone_ == codeBits_ && fillIsZero_;
}

}  // namespace huffcrypt
