#include "encoder/StreamDecoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace huffcrypt {

namespace {

constexpr std::size_t kOutputBytes = 64 * 1024;

// Eight stream bytes from in, the first in bits 56-63.
std::uint64_t loadBigEndian64(const std::uint8_t* in) {
    std::uint64_t value;
    std::memcpy(&value, in, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
}

}  // namespace

StreamDecoder::StreamDecoder(const HuffmanTree& tree, std::uint64_t codeBits, Sink sink)
    : root_(tree.root()), codeBits_(codeBits), longest_(0), sink_(std::move(sink)),
      packed_(std::size_t{1} << kTableBits), table_(std::size_t{1} << kTableBits), out_(kOutputBytes + 8) {
    bool allEight = tree.codeTable().size() == 256;
    for (const auto& [symbol, code] : tree.codeTable()) {
        longest_ = std::max(longest_, static_cast<std::uint32_t>(code.size()));
        allEight = allEight && code.size() == 8;
    }
    // Follows bits of index, from bit `from` of kTableBits, down from the root as far as they
    // lead. @return the node reached, with the bits taken in length.
    auto follow = [&](std::size_t index, std::uint32_t from, std::uint32_t& length) {
        const HuffmanNode* node = root_;
        length = 0;
        while (!node->isLeaf() && from + length < kTableBits) {
            bool one = (index >> (kTableBits - 1 - from - length)) & 1;
            node = one ? node->right : node->left;
            ++length;
        }
        return node;
    };
    for (std::size_t index = 0; index < table_.size(); ++index) {
        std::uint32_t first = 0;
        const HuffmanNode* node = follow(index, 0, first);
        table_[index] = {node, first};
        if (!node->isLeaf()) {
            packed_[index] = 0;  // no code: a longer one starts here
            continue;
        }
        // Up to three codes that end inside the same bits.
        std::uint32_t symbols = static_cast<std::uint32_t>(node->symbol), codes = 1, bits = first;
        while (codes < 3) {
            std::uint32_t length = 0;
            const HuffmanNode* next = follow(index, bits, length);
            if (!next->isLeaf() || length == 0) break;
            symbols |= static_cast<std::uint32_t>(next->symbol) << (8 * codes);
            bits += length;
            ++codes;
        }
        packed_[index] = symbols | bits << 24 | codes << 28;
    }
    if (allEight) {
        // Every code is a byte: decoding is replacing each stream byte.
        byteCodes_.emplace();
        for (const auto& [symbol, code] : tree.codeTable()) (*byteCodes_)[std::stoul(code, nullptr, 2)] = static_cast<std::uint8_t>(symbol);
    }
}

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
        if (byteCodes_ && bitPosition_ % 8 == 0) {
            std::size_t from = static_cast<std::size_t>(bitPosition_ / 8);
            std::size_t count = std::min({static_cast<std::size_t>(pendingBytes_ - from), kOutputBytes - outBytes_,
                                          static_cast<std::size_t>((codeBits_ - bitsDone_) / 8)});
            const std::array<std::uint8_t, 256>& codes = *byteCodes_;
            for (std::size_t i = 0; i < count; ++i) out[outBytes_ + i] = codes[data[from + i]];
            outBytes_ += count;
            bitPosition_ += 8 * std::uint64_t{count};
            bitsDone_ += 8 * std::uint64_t{count};
        }
        // The fast way: three lookups of up to three codes each from one load, while they cannot
        // reach the end of the bytes at hand or of the code bits. The state is in locals: the
        // output's stores could otherwise be taken to change the members.
        if (bitPosition_ + 64 <= available && bitsDone_ + 3 * kTableBits <= codeBits_) {
            std::uint64_t position = bitPosition_;
            std::size_t produced = outBytes_;
            const std::uint32_t* table = packed_.data();
            const std::uint64_t end = std::min(available - 64, bitPosition_ + (codeBits_ - bitsDone_) - 3 * kTableBits);
            while (position <= end && produced + 12 <= kOutputBytes) {
                std::uint64_t window = loadBigEndian64(data + position / 8) << (position % 8);
                int k = 0;
                for (; k < 3; ++k) {
                    std::uint32_t packed = table[window >> (64 - kTableBits)];
                    std::uint32_t codes = packed >> 28;
                    if (codes == 0) break;
                    // Four bytes stored, `codes` of them kept: the rest is overwritten next.
                    std::uint32_t bytes = packed;
                    if constexpr (std::endian::native != std::endian::little) bytes = __builtin_bswap32(bytes);
                    std::memcpy(out + produced, &bytes, 4);
                    produced += codes;
                    std::uint32_t length = (packed >> 24) & 15;
                    window <<= length;
                    position += length;
                }
                if (k < 3) break;  // a long code: the careful way
            }
            bitsDone_ += position - bitPosition_;
            bitPosition_ = position;
            outBytes_ = produced;
        }
        if (outBytes_ + 12 > kOutputBytes) flushOutput();
        if (bitsDone_ >= codeBits_) break;
        // The careful way, one code: the bits it needs must be at hand, or the stream at its end.
        std::uint64_t left = available - bitPosition_;
        if (!atEnd && left < std::uint64_t{longest_} + 64) return;
        std::uint64_t codeLeft = codeBits_ - bitsDone_;
        std::uint64_t window = loadBigEndian64(data + bitPosition_ / 8) << (bitPosition_ % 8);
        const Entry& entry = table_[static_cast<std::size_t>(window >> (64 - kTableBits))];
        const HuffmanNode* node = entry.node;
        std::uint64_t length = entry.length;
        while (!node->isLeaf()) {
            if (length >= codeLeft || length >= left) {
                broken_ = true;
                return;
            }
            std::uint64_t bit = bitPosition_ + length;
            bool one = (data[bit / 8] >> (7 - bit % 8)) & 1;
            node = one ? node->right : node->left;
            ++length;
        }
        if (length > codeLeft || length > left) {
            broken_ = true;
            return;
        }
        out[outBytes_++] = static_cast<std::uint8_t>(node->symbol);
        bitPosition_ += length;
        bitsDone_ += length;
    }
    if (bitsDone_ > codeBits_) {
        broken_ = true;
        return;
    }
    // The bits after the last code are fill, and must be 0.
    if (bitsDone_ == codeBits_ && bitPosition_ < available) {
        std::size_t byte = static_cast<std::size_t>(bitPosition_ / 8);
        std::uint32_t used = static_cast<std::uint32_t>(bitPosition_ % 8);
        if (used != 0 && (data[byte] & (0xFF >> used)) != 0) fillIsZero_ = false;
        for (std::size_t i = byte + (used != 0 ? 1 : 0); i < pendingBytes_; ++i) fillIsZero_ &= data[i] == 0;
        bitPosition_ = available;
    }
}

bool StreamDecoder::finish() {
    if (!broken_) run(true);
    flushOutput();
    return !broken_ && bitsDone_ == codeBits_ && fillIsZero_;
}

}  // namespace huffcrypt
