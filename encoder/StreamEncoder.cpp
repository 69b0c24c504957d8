#include "encoder/StreamEncoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "encoder/WordEncryption.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {

namespace {

// Beyond the buffer: room for a step's codes when the buffer is all but full (at least one byte
// of the longest code, with the code writer's slack).
constexpr std::size_t kRoomBeyondBuffer = 64;

// How often each byte value occurs, read off the tree's leaves.
ByteCounts leafCounts(const HuffmanTree& tree) {
    ByteCounts counts{};
    std::vector<const HuffmanNode*> pending;
    if (tree.root() != nullptr) pending.push_back(tree.root());
    while (!pending.empty()) {
        const HuffmanNode* node = pending.back();
        pending.pop_back();
        if (node->isLeaf()) {
            counts[static_cast<std::uint8_t>(node->symbol)] = static_cast<std::uint64_t>(node->freq);
        } else {
            pending.push_back(node->left);
            pending.push_back(node->right);
        }
    }
    return counts;
}

}  // namespace

StreamEncoder::StreamEncoder(const HuffmanTree& tree, const CipherSettings& settings, ByteSink sink,
                             const Tuning& tuning)
    : StreamEncoder(tree, leafCounts(tree), settings, std::move(sink), tuning) {}

StreamEncoder::StreamEncoder(const HuffmanTree& tree, const ByteCounts& counts,
                             const CipherSettings& settings, ByteSink sink, const Tuning& tuning)
    : StreamEncoder(std::make_unique<const CodeTables>(tree.codeTable(), counts), nullptr, settings, std::move(sink),
                    tuning) {}

StreamEncoder::StreamEncoder(const CodeTables& tables, const CipherSettings& settings, ByteSink sink,
                             const Tuning& tuning)
    : StreamEncoder(nullptr, &tables, settings, std::move(sink), tuning) {}

StreamEncoder::StreamEncoder(std::unique_ptr<const CodeTables> ownTables, const CodeTables* sharedTables,
                             const CipherSettings& settings, ByteSink sink, const Tuning& tuning)
    : ownTables_(std::move(ownTables)), tables_(ownTables_ != nullptr ? *ownTables_ : *sharedTables),
      writer_(tables_, tuning.fastLoops),
      keystream_(settings, true, tuning.kernel != nullptr ? *tuning.kernel : bestKernel()), sink_(std::move(sink)),
      bufferBytes_(std::max<std::size_t>(tuning.bufferBytes, 4)), capacityBytes_(bufferBytes_ + kRoomBeyondBuffer),
      words_((capacityBytes_ + 3) / 4) {}

void StreamEncoder::encode(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Take no more bytes than the room left can hold at the longest code.
        std::size_t take = std::min(bytes.size(), writer_.maxInputBytes(capacityBytes_ - filledBytes_));
        if (take == 0) {
            flush();
            continue;
        }
        filledBytes_ += writer_.encode(bytes.first(take), streamBytes() + filledBytes_);
        bytes = bytes.subspan(take);
        if (filledBytes_ >= bufferBytes_) flush();
    }
}

void StreamEncoder::flush() {
    std::span<std::uint32_t> words(words_.data(), filledBytes_ / 4);
    applyKeystreamToStreamBytes(keystream_, words);
    sink_(std::span<const std::uint8_t>(streamBytes(), 4 * words.size()));
    // A partial word waits at the front for the bytes that complete it.
    std::size_t rest = filledBytes_ % 4;
    std::memmove(streamBytes(), streamBytes() + 4 * words.size(), rest);
    filledBytes_ = rest;
}

void StreamEncoder::finish() {
    filledBytes_ += writer_.finish(streamBytes() + filledBytes_);
    while (filledBytes_ % 4 != 0) streamBytes()[filledBytes_++] = 0;
    if (filledBytes_ > 0) flush();
}

}  // namespace huffcrypt
