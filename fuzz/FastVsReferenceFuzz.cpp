// Every fast path against the reference on arbitrary input and split points: the streaming
// encoder (each keystream kernel, plain and fast code writer loops) against encodeSymbols plus
// packing and the reference cipher, and every keystream kernel against the reference. With the
// top bit of the fourth byte set, the tree comes from Fibonacci counts given to the input's byte
// values in order, so that a short input has codes of 70 bits and more.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "cipher/Rabbit.h"

#include "cipher/Keystream.h"
#include "encoder/ByteHistogram.h"
#include "encoder/StreamEncoder.h"
#include "encoder/WordEncryption.h"
#include "huffcrypt/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // The first four bytes choose the split points and the IV.
    std::size_t splitA = data[0] % (size - 3), splitB = data[1] % (size - 3);
    if (splitA > splitB) std::swap(splitA, splitB);
    huffcrypt::CipherSettings settings{{data[2], data[3], 3, 4, 0xFFFF0000, 6, 7, 8}, {data[0], data[1]}};
    std::span<const std::uint8_t> bytes(data + 4, size - 4);

    huffcrypt::SymbolSequence symbols(bytes.begin(), bytes.end());
    huffcrypt::ByteHistogram histogram;
    histogram.add(bytes);
    huffcrypt::FrequencyTable counts = histogram.table();
    huffcrypt::ByteCounts countArray = histogram.counts();
    if (data[3] & 0x80) {
        std::int64_t next = 1, after = 1;
        for (auto& [symbol, count] : counts) {
            count = next;
            if (after < (std::int64_t{1} << 54)) next = std::exchange(after, next + after);
            countArray[static_cast<std::size_t>(symbol)] = static_cast<std::uint64_t>(count);
        }
    }
    huffcrypt::HuffmanTree tree(counts);
    huffcrypt::WordSequence words = huffcrypt::packBits(tree.encodeSymbols(symbols));
    huffcrypt::RabbitState state;
    huffcrypt::encryptWords(state, settings, words, true);
    std::vector<std::uint8_t> expected = huffcrypt::serializeWords(words);

    // One set of tables for every encoder, as the tool builds one per input.
    const huffcrypt::CodeTables tables(tree.codeTable(), countArray);
    // A small output buffer, so that flushes happen inside the fuzzer's short inputs.
    std::size_t bufferBytes = 4 + data[1] % 64;
    for (const huffcrypt::KeystreamKernel& kernel : huffcrypt::keystreamKernels().available()) {
        for (bool fastLoops : {false, true}) {
            std::vector<std::uint8_t> output;
            huffcrypt::StreamEncoder encoder(
                tables, settings,
                [&](std::span<const std::uint8_t> chunk) { output.insert(output.end(), chunk.begin(), chunk.end()); },
                {{&kernel, fastLoops}, bufferBytes});
            encoder.encode(bytes.first(splitA));
            encoder.encode(bytes.subspan(splitA, splitB - splitA));
            encoder.encode(bytes.subspan(splitB));
            encoder.finish();
            if (output != expected) std::abort();
        }
    }

    std::vector<std::uint32_t> original(bytes.size() / 4 + data[0] % 5);
    for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint32_t>(i * 2654435761U) ^ data[i % size];
    std::vector<std::uint32_t> plain = original;
    huffcrypt::encryptWords(state, settings, plain, data[1] & 1);
    for (const huffcrypt::KeystreamKernel& kernel : huffcrypt::keystreamKernels().available()) {
        std::vector<std::uint32_t> spans = original;
        huffcrypt::Keystream keystream(settings, data[1] & 1, kernel);
        std::size_t cut = std::min(spans.size(), std::size_t{data[2]});
        keystream.apply(std::span(spans).first(cut));
        keystream.apply(std::span(spans).subspan(cut));
        if (spans != plain) std::abort();
    }
    return 0;
}
