#include "encoder/StreamDecoder.h"

#include <algorithm>

namespace huffcrypt {

namespace {

constexpr std::size_t kOutputBytes = 64 * 1024;

}  // namespace

StreamDecoder::StreamDecoder(const HuffmanTree& tree, std::uint64_t codeBits, Sink sink)
    : root_(tree.root()), codeBits_(codeBits), sink_(std::move(sink)), table_(std::size_t{1} << kTableBits) {
    // Each entry follows its kTableBits bits down from the root as far as they lead.
    for (std::size_t index = 0; index < table_.size(); ++index) {
        const HuffmanNode* node = root_;
        std::uint32_t length = 0;
        while (!node->isLeaf() && length < kTableBits) {
            bool one = (index >> (kTableBits - 1 - length)) & 1;
            node = one ? node->right : node->left;
            ++length;
        }
        table_[index] = {node, length};
    }
    out_.reserve(kOutputBytes);
}

void StreamDecoder::emit(const HuffmanNode* leaf) {
    auto byte = static_cast<std::uint8_t>(leaf->symbol);
    ++decoded_[byte];
    out_.push_back(byte);
    if (out_.size() == kOutputBytes) {
        sink_(out_);
        out_.clear();
    }
}

void StreamDecoder::take(std::uint32_t bits) {
    window_ = bits == 64 ? 0 : window_ << bits;
    windowBits_ -= bits;
    bitsDone_ += bits;
}

// Decodes codes from the window while it holds enough bits; at the end of the stream the
// window's missing bits count as 0 for a lookup, but a code may not take them.
void StreamDecoder::decodeWindow(bool atEnd) {
    while (bitsDone_ < codeBits_ && windowBits_ > 0) {
        if (inCode_ != nullptr) {
            // Inside a long code: bit by bit.
            bool one = window_ >> 63;
            take(1);
            inCode_ = one ? inCode_->right : inCode_->left;
            if (inCode_->isLeaf()) {
                emit(inCode_);
                inCode_ = nullptr;
            }
            continue;
        }
        if (windowBits_ < kTableBits && !atEnd) return;
        const Entry& entry = table_[window_ >> (64 - kTableBits)];
        if (entry.length > windowBits_ || entry.length > codeBits_ - bitsDone_) {
            broken_ = true;  // the stream ends inside a code
            return;
        }
        take(entry.length);
        if (entry.node->isLeaf()) {
            emit(entry.node);
        } else {
            inCode_ = entry.node;
        }
    }
    // The bits after the last code are fill, and must be 0.
    if (bitsDone_ == codeBits_ && windowBits_ > 0) {
        if (window_ != 0) fillIsZero_ = false;
        window_ = 0;
        windowBits_ = 0;
    }
}

void StreamDecoder::decode(std::span<const std::uint8_t> streamBytes) {
    if (broken_) return;
    for (std::uint8_t byte : streamBytes) {
        window_ |= std::uint64_t{byte} << (56 - windowBits_);
        windowBits_ += 8;
        if (windowBits_ > 56) {
            decodeWindow(false);
            if (broken_) return;
        }
    }
    decodeWindow(false);
}

bool StreamDecoder::finish() {
    if (!broken_) decodeWindow(true);
    if (!out_.empty()) {
        sink_(out_);
        out_.clear();
    }
    return !broken_ && bitsDone_ == codeBits_ && inCode_ == nullptr && fillIsZero_;
}

}  // namespace huffcrypt
