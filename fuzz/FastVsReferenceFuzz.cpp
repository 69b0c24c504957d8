// Every fast path against the reference on arbitrary input and split points: the streaming
// encoder (each keystream kernel, plain and BMI2 code writer loops) against encodeSymbols plus
// packing, and every keystream kernel against the plain one.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cipher/Keystream.h"
#include "encoder/FileEncoder.h"
#include "encoder/StreamEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // The first four bytes choose the split points and the IV.
    std::size_t splitA = data[0] % (size - 3), splitB = data[1] % (size - 3);
    if (splitA > splitB) std::swap(splitA, splitB);
    huffcrypt::CipherSettings settings{{data[2], data[3], 3, 4, 0xFFFF0000, 6, 7, 8}, {data[0], data[1]}};
    std::span<const std::uint8_t> bytes(data + 4, size - 4);

    huffcrypt::SymbolSequence symbols(bytes.begin(), bytes.end());
    huffcrypt::FileEncoder reference(symbols);
    std::vector<std::uint8_t> expected = reference.encodedBytes(settings);

    // A small output buffer, so that flushes happen inside the fuzzer's short inputs.
    std::size_t bufferBytes = 4 + data[1] % 64;
    for (const huffcrypt::KeystreamKernel& kernel : huffcrypt::availableKernels()) {
        for (bool fastLoops : {false, true}) {
            std::vector<std::uint8_t> output;
            huffcrypt::StreamEncoder encoder(
                reference.tree(), settings,
                [&](std::span<const std::uint8_t> chunk) { output.insert(output.end(), chunk.begin(), chunk.end()); },
                {&kernel, fastLoops, bufferBytes});
            encoder.encode(bytes.first(splitA));
            encoder.encode(bytes.subspan(splitA, splitB - splitA));
            encoder.encode(bytes.subspan(splitB));
            encoder.finish();
            if (output != expected) std::abort();
        }
    }

    std::vector<std::uint32_t> words(bytes.size() / 4 + data[0] % 5);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint32_t>(i * 2654435761U) ^ data[i % size];
    std::vector<std::uint32_t> plain = words;
    huffcrypt::Keystream(settings, data[1] & 1, huffcrypt::availableKernels().front()).apply(plain);
    for (const huffcrypt::KeystreamKernel& kernel : huffcrypt::availableKernels()) {
        std::vector<std::uint32_t> spans = words;
        huffcrypt::Keystream keystream(settings, data[1] & 1, kernel);
        std::size_t cut = std::min(spans.size(), std::size_t{data[2]});
        keystream.apply(std::span(spans).first(cut));
        keystream.apply(std::span(spans).subspan(cut));
        if (spans != plain) std::abort();
    }
    return 0;
}
