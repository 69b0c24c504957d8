// Arbitrary bytes, encoded as the tool encodes them, then decrypted with the same settings and
// decoded with the tree built from their counts, give the bytes back; the output is exactly
// 4 * ceil(N/32) bytes for N code bits.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "encoder/ByteHistogram.h"
#include "encoder/StreamEncoder.h"
#include "support/Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    huffcrypt::ByteHistogram histogram;
    histogram.add(bytes);
    huffcrypt::FrequencyTable counts = histogram.table();
    huffcrypt::HuffmanTree tree(counts);
    huffcrypt::CipherSettings settings{{0x1a2b, 0x3c4d, 0x5e6f, 0x7a8b, 0x9c0d, 0x1e2f, 0x3a4b, 0x5c6d},
                                        {static_cast<std::uint32_t>(size), ~static_cast<std::uint32_t>(size)}};

    std::vector<std::uint8_t> output;
    // A small output buffer, so that flushes happen inside the fuzzer's short inputs.
    huffcrypt::StreamEncoder::Tuning tuning;
    tuning.bufferBytes = 4 + (size == 0 ? 0 : data[size - 1] % 64);
    huffcrypt::StreamEncoder encoder(
        tree, settings, [&](std::span<const std::uint8_t> chunk) { output.insert(output.end(), chunk.begin(), chunk.end()); },
        tuning);
    std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    encoder.encode(bytes.first(split));
    encoder.encode(bytes.subspan(split));
    encoder.finish();

    std::uint64_t bitCount = 0;
    for (const auto& [symbol, count] : counts) bitCount += static_cast<std::uint64_t>(count) * tree.codeTable().at(symbol).size();
    if (output.size() != 4 * ((bitCount + 31) / 32) || encoder.bitCount() != bitCount) std::abort();
    if (huffcrypt::testing::decodeOutput(output, settings, counts) != std::vector<std::uint8_t>(data, data + size)) std::abort();
    return 0;
}
