// Arbitrary stream bytes decoded against arbitrary counts: no crash, no hang, bounded memory, and
// either a clean refusal or a correct round trip, where encoding what was decoded gives the
// stream bytes back. The first byte says how many byte values have counts, the next ones give
// their counts (small, or powers of two for long codes) and where the stream is split. The
// decoding in pieces (small, with a small window, in one or two lanes, on 1 to 4 threads) must
// give the same verdict and, when it accepts, the same bytes and counts.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder/PieceDecoder.h"
#include "decoder/StreamDecoder.h"
#include "encoder/ByteHistogram.h"
#include "encoder/CodeTables.h"
#include "encoder/CodeWriter.h"
#include "huffcrypt/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t values = 2 + data[0] % 60;
    if (size < 2 + values) return 0;
    huffcrypt::ByteCounts counts{};
    for (std::size_t i = 0; i < values; ++i) {
        std::uint8_t draw = data[2 + i];
        counts[(i * 37 + data[1]) % 256] = draw & 0x80 ? std::uint64_t{1} << (draw % 40) : 1 + draw % 16;
    }
    std::span<const std::uint8_t> stream(data + 2 + values, size - 2 - values);
    huffcrypt::HuffmanTree tree(huffcrypt::frequencyTableOf(counts));
    if (tree.root() == nullptr || tree.root()->isLeaf()) return 0;
    // As many code bits as the stream holds, fill excepted: what a file of this length would give.
    std::uint64_t codeBits = stream.size() * 8 - (stream.empty() ? 0 : data[1] % 8);

    std::vector<std::uint8_t> decoded;
    huffcrypt::StreamDecoder decoder(tree, codeBits, [&](std::span<const std::uint8_t> bytes) {
        decoded.insert(decoded.end(), bytes.begin(), bytes.end());
        if (decoded.size() > (std::size_t{1} << 24)) std::abort();  // bounded: at most one byte per code bit
    });
    std::size_t split = stream.empty() ? 0 : data[1] % (stream.size() + 1);
    decoder.decode(stream.first(split));
    decoder.decode(stream.subspan(split));
    bool accepted = decoder.finish();

    std::vector<std::uint8_t> onThreads;
    huffcrypt::PieceDecoderTuning tuning{std::size_t{4} + data[1] % 61, 1 + static_cast<std::uint32_t>(data[0] % 97), 1 + data[0] % 2U};
    huffcrypt::PieceDecoder parallel(tree, codeBits, [&](std::span<const std::uint8_t> bytes) {
        onThreads.insert(onThreads.end(), bytes.begin(), bytes.end());
    }, 1 + data[0] % 4U, tuning);
    parallel.decode(stream.first(split));
    parallel.decode(stream.subspan(split));
    if (parallel.finish() != accepted) std::abort();
    if (!accepted) return 0;
    if (onThreads != decoded || parallel.decodedCounts() != decoder.decodedCounts()) std::abort();
    if (decoded.size() > codeBits) std::abort();

    // Accepted: the decoded bytes encode to exactly these stream bytes, fill included.
    huffcrypt::CodeTables tables(tree.codeTable());
    huffcrypt::CodeWriter writer(tables, false);
    std::vector<std::uint8_t> encoded(writer.maxOutputBytes(decoded.size()));
    std::size_t written = writer.encode(decoded, encoded.data());
    written += writer.finish(encoded.data() + written);
    if (writer.bitCount() != codeBits) std::abort();
    encoded.resize(written);
    encoded.resize(stream.size(), 0);
    if (!std::equal(encoded.begin(), encoded.end(), stream.begin())) std::abort();
    return 0;
}
