#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "cipher/Keystream.h"
#include "common/ThreadPool.h"
#include "decoder/PieceDecoder.h"
#include "encoder/WordEncryption.h"

namespace huffcrypt {

// The stream's whole words, in blocks of 256 KiB, decrypted and handed to the decoder in order:
// on the reading thread, or, apart, on a thread of their own, so that the copy of the bytes and
// the keystream overlap (doc/performance.md, "Decoding").
class DecryptingStage {
public:
    DecryptingStage(Keystream& keystream, PieceDecoder& decoder, bool apart)
        : keystream_(keystream), decoder_(decoder), apart_(apart), failure_([this] { wakeAll(); }),
          thread_(apart ? 1 : 0, failure_, [this](unsigned) { decryptBlocks(); }) {}

    ~DecryptingStage() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wakeAll();
    }

    // Takes the next bytes of the input; may wait for a free block.
    // @throws what the decrypting thread threw (the decoder's error, say).
    void add(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            std::size_t take = std::min(bytes.size(), kBlockBytes - filled_);
            if (filled_ == 0) {
                std::unique_lock lock(mutex_);
                freed_.wait(lock, [&] { return stopping() || handed_ - done_ < kBlocks; });
                if (stopping()) break;
            }
            std::memcpy(reinterpret_cast<std::uint8_t*>(block(handed_).words.get()) + filled_, bytes.data(), take);
            filled_ += take;
            bytes = bytes.subspan(take);
            if (filled_ == kBlockBytes) hand(kBlockBytes);
        }
        failure_.rethrow();
    }

    // Hands on the last whole words (bytes past them are not the stream's: the caller checks the
    // length) and waits until all are decrypted and decoded. @throws as add.
    void finish() {
        if (filled_ >= 4) hand(filled_ / 4 * 4);
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        handedBlocks_.notify_one();
        thread_.join();
        failure_.rethrow();
    }

private:
    static constexpr std::size_t kBlockBytes = 256 << 10;
    static constexpr std::uint64_t kBlocks = 4;

    struct Block {
        std::unique_ptr<std::uint32_t[]> words = std::make_unique_for_overwrite<std::uint32_t[]>(kBlockBytes / 4);
        std::size_t bytes = 0;
    };

    Block& block(std::uint64_t index) { return blocks_[static_cast<std::size_t>(index % kBlocks)]; }
    bool stopping() const { return stop_ || failure_.stopped(); }

    void hand(std::size_t bytes) {
        block(handed_).bytes = bytes;
        filled_ = 0;
        if (!apart_) {
            decrypt(block(handed_));
            ++handed_;
            ++done_;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++handed_;
        }
        handedBlocks_.notify_one();
    }

    void wakeAll() {
        { std::lock_guard lock(mutex_); }
        handedBlocks_.notify_all();
        freed_.notify_all();
    }

    // Decrypts a block's words and decodes them.
    void decrypt(Block& block) {
        std::span<std::uint32_t> words(block.words.get(), block.bytes / 4);
        applyKeystreamToStreamBytes(keystream_, words);
        decoder_.decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), block.bytes));
    }

    void decryptBlocks() {
        for (;;) {
            Block* next = nullptr;
            {
                std::unique_lock lock(mutex_);
                handedBlocks_.wait(lock, [&] { return stopping() || done_ < handed_ || ended_; });
                if (stopping() || done_ == handed_) return;
                next = &block(done_);
            }
            decrypt(*next);
            {
                std::lock_guard lock(mutex_);
                ++done_;
            }
            freed_.notify_one();
        }
    }

    Keystream& keystream_;
    PieceDecoder& decoder_;
    bool apart_;
    std::array<Block, kBlocks> blocks_;
    std::size_t filled_ = 0;  // bytes in the block being filled (the reading thread's)
    std::mutex mutex_;
    std::condition_variable handedBlocks_;  // the decrypting thread waits here
    std::condition_variable freed_;        // the reading thread
    std::uint64_t handed_ = 0;  // blocks handed on
    std::uint64_t done_ = 0;    // blocks decrypted and decoded
    bool ended_ = false;
    bool stop_ = false;
    threads::Failure failure_;
    threads::Workers thread_;
};
}  // namespace huffcrypt
