#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cipher/Keystream.h"
#include "encoder/CodeTables.h"
#include "encoder/CodeWriter.h"
#include "encoder/EncoderChoices.h"
#include "huffcrypt/types.hpp"
#include "huffman/HuffmanTree.h"

namespace huffcrypt {

// The file bytes a StreamEncoder hands to its sink at a time: large enough that the calls cost
// little.
inline constexpr std::size_t kStreamEncoderBufferBytes = 256 * 1024;

// How a StreamEncoder runs: its kernel and loops, and the buffer, the tool's unless the caller (a
// test, a fuzzer) picks another; all give the same bytes.
struct StreamEncoderTuning : EncoderChoices {
    std::size_t bufferBytes = kStreamEncoderBufferBytes;  // at least 4
};

// The streaming form of the file encoder: bytes go in chunk by chunk, their codes are written
// straight into stream bytes (CodeWriter), whole words of them are encrypted with a continuing
// keystream (IV setup on) and handed to the sink as file bytes, a bounded buffer at a time. The
// bytes given to the sink, joined, equal FileEncoder's output for the same bytes.
//
// Memory stays well below 1 MiB whatever the input length.
class StreamEncoder {
public:
    static constexpr std::size_t kDefaultBufferBytes = kStreamEncoderBufferBytes;
    using Tuning = StreamEncoderTuning;

    // Encodes with the given tables, built from the tree's codes and the counts of the bytes the
    // tree was built from (expectedOutputBytes() comes from them). Several encoders may share
    // them. @pre the tables outlive the encoder.
    StreamEncoder(const CodeTables& tables, const CipherSettings& settings, ByteSink sink, const Tuning& tuning = {});

    // The same with tables of its own. counts: how often each byte value occurs in the bytes the
    // tree was built from. @pre the tree's symbols are byte values (0..255), built from these counts.
    StreamEncoder(const HuffmanTree& tree, const ByteCounts& counts, const CipherSettings& settings,
                  ByteSink sink, const Tuning& tuning = {});

    // The same, with the counts read off the tree's leaves.
    StreamEncoder(const HuffmanTree& tree, const CipherSettings& settings, ByteSink sink, const Tuning& tuning = {});

    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    // Encodes the bytes. A byte value without a code adds no bits and is remembered.
    void encode(std::span<const std::uint8_t> bytes);

    // Pads the last word with zero bits and hands out what is left. Call once, at the end.
    void finish();

    // False once a byte value without a code has been met: the input was not the one the tree
    // was built from.
    bool allBytesHadCodes() const { return writer_.allBytesHadCodes(); }

    // The code bits made so far, without the zero fill.
    std::uint64_t bitCount() const { return writer_.bitCount(); }

    // The number of bytes the sink gets in all, if the bytes encoded are those the tree was
    // built from; 0 if that is too many to count.
    std::uint64_t expectedOutputBytes() const { return tables_.outputBytes(); }

private:
    StreamEncoder(std::unique_ptr<const CodeTables> ownTables, const CodeTables* sharedTables,
                  const CipherSettings& settings, ByteSink sink, const Tuning& tuning);

    std::uint8_t* streamBytes() { return reinterpret_cast<std::uint8_t*>(words_.data()); }
    void flush();

    std::unique_ptr<const CodeTables> ownTables_;  // null when the tables are shared
    const CodeTables& tables_;
    CodeWriter writer_;
    Keystream keystream_;
    ByteSink sink_;
    std::size_t bufferBytes_;
    std::size_t capacityBytes_;          // the buffer, and room for the codes of one more step
    std::vector<std::uint32_t> words_;  // the stream bytes, encrypted a whole word at a time
    std::size_t filledBytes_ = 0;
};

}  // namespace huffcrypt
