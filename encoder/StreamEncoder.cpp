#include "encoder/StreamEncoder.h"

#include <algorithm>

#include "encoder/WordPacking.h"

namespace huffcrypt {

namespace {

constexpr std::size_t kBufferWords = 64 * 1024;  // 256 KiB of output per flush

}  // namespace

StreamEncoder::StreamEncoder(const HuffmanTree& tree, const CipherSettings& settings, Sink sink)
    : codes_(tree.codeTable()), keystream_(settings, true), sink_(std::move(sink)), words_(kBufferWords),
      fileBytes_(4 * kBufferWords) {}

void StreamEncoder::encode(std::span<const std::uint8_t> bytes) {
    std::uint32_t maxLength = codes_.maxLength();
    if (maxLength == 0) {
        // One distinct byte value: its code is empty and no bits are made.
        for (std::uint8_t byte : bytes) seenEntries_ |= codes_.entry(byte);
        return;
    }
    while (!bytes.empty()) {
        // Take no more bytes than the room left can hold at the longest code, with the up to 31
        // pending bits on top, so that the loops need no test for a full buffer.
        std::size_t roomBits = 32 * (kBufferWords - wordCount_);
        std::size_t take = roomBits > 31 ? (roomBits - 31) / maxLength : 0;
        if (take == 0) {
            flush();
            continue;
        }
        std::span<const std::uint8_t> piece = bytes.first(std::min(take, bytes.size()));
        if (maxLength <= 32) {
            encodeShortCodes(piece);
        } else {
            encodeAnyCodes(piece);
        }
        bytes = bytes.subspan(piece.size());
    }
}

void StreamEncoder::encodeShortCodes(std::span<const std::uint8_t> bytes) {
    const std::uint32_t* entries = codes_.entries();
    const std::uint32_t* bits = codes_.bitsTable();
    std::uint64_t accumulator = accumulator_;
    std::uint32_t pending = pendingBits_;
    std::uint32_t seen = 0;
    std::uint64_t added = 0;
    std::uint32_t* out = words_.data() + wordCount_;
    for (std::uint8_t byte : bytes) {
        std::uint32_t entry = entries[byte];
        std::uint32_t length = entry & 0xFF;
        seen |= entry;
        // pending < 32 and length <= 32: the pending bits and the new code fit in 64 bits.
        accumulator = (accumulator << length) | bits[byte];
        pending += length;
        added += length;
        if (pending >= 32) {
            pending -= 32;
            *out++ = byteSwap32(static_cast<std::uint32_t>(accumulator >> pending));
        }
    }
    accumulator_ = accumulator;
    pendingBits_ = pending;
    seenEntries_ |= seen;
    bitCount_ += added;
    wordCount_ = static_cast<std::size_t>(out - words_.data());
}

void StreamEncoder::encodeAnyCodes(std::span<const std::uint8_t> bytes) {
    std::uint32_t* out = words_.data() + wordCount_;
    auto put = [&](std::uint32_t code, std::uint32_t length) {
        accumulator_ = (accumulator_ << length) | code;
        pendingBits_ += length;
        if (pendingBits_ >= 32) {
            pendingBits_ -= 32;
            *out++ = byteSwap32(static_cast<std::uint32_t>(accumulator_ >> pendingBits_));
        }
    };
    for (std::uint8_t byte : bytes) {
        std::uint32_t entry = codes_.entry(byte);
        seenEntries_ |= entry;
        std::uint32_t remaining = entry & 0xFF;
        bitCount_ += remaining;
        for (std::uint32_t index = 0; remaining > 0; ++index) {
            std::uint32_t length = std::min<std::uint32_t>(remaining, 32);
            put(codes_.piece(byte, index), length);
            remaining -= length;
        }
    }
    wordCount_ = static_cast<std::size_t>(out - words_.data());
}

void StreamEncoder::flush() {
    std::span<std::uint32_t> words(words_.data(), wordCount_);
    keystream_.apply(words);
    serializeWords(words, fileBytes_.data());
    sink_(std::span<const std::uint8_t>(fileBytes_.data(), 4 * wordCount_));
    wordCount_ = 0;
}

void StreamEncoder::finish() {
    if (pendingBits_ > 0) {
        // The last bits move to the top of the word; the rest of it is zero fill.
        if (wordCount_ == kBufferWords) flush();
        words_[wordCount_++] = byteSwap32(static_cast<std::uint32_t>(accumulator_ << (32 - pendingBits_)));
        pendingBits_ = 0;
    }
    if (wordCount_ > 0) flush();
}

}  // namespace huffcrypt
