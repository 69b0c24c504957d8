// Throughput of each stage of an encoding run on the same deterministic inputs:
//   cmake --preset bench && cmake --build --preset bench && build/bench/bench/stages_bench
// "text" is words of a Zipf-like vocabulary with spaces and newlines, "random" all byte values
// equally likely, "skewed" about 90% one byte value.

#include <benchmark/benchmark.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cipher/Keystream.h"
#include "common/ByteChecksum.h"
#include "decoder/DecodeTables.h"
#include "encoder/ByteHistogram.h"
#include "encoder/CodeWriter.h"
#include "encoder/StreamEncoder.h"
#include "encoder/WordEncryption.h"
#include "huffman/HuffmanTree.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A whole multiple of the chunk sizes used below: 256 chunks of 64 KiB or 64 of 256 KiB.
// fastEncoding relies on this.
constexpr std::size_t kInputSize = 16 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;  // what the tool reads at a time

// Makes exactly `size` bytes from a fixed seed, so each run of the program measures the same data.
// Any kind other than "random" and "skewed" gives text.
Bytes makeInput(const std::string& kind, std::size_t size) {
    std::mt19937_64 random(42);
    Bytes bytes;
    // Text grows by a whole word and its separator, at most 10 bytes, so it can pass `size` by up
    // to 9. The spare room avoids a reallocation, and the resize at the end cuts the excess.
    bytes.reserve(size + 64);
    if (kind == "random") {
        while (bytes.size() < size) bytes.push_back(static_cast<std::uint8_t>(random()));
    } else if (kind == "skewed") {
        while (bytes.size() < size) bytes.push_back(random() % 10 != 0 ? 'e' : static_cast<std::uint8_t>(random()));
    } else {
        std::vector<std::string> vocabulary;
        for (int i = 0; i < 2000; ++i) {
            std::string word;
            std::size_t length = 1 + random() % 9;
            for (std::size_t j = 0; j < length; ++j) word += static_cast<char>('a' + random() % 26);
            vocabulary.push_back(word);
        }
        while (bytes.size() < size) {
            // Rank r with probability about 1/r.
            double u = std::uniform_real_distribution<double>(0, 1)(random);
            // u = 0 gives 2000^0 = 1 and so index 0; u = 0.5 gives 44.7 and so index 43. The first
            // word comes up with probability ln 2 / ln 2000, about 9%, the second with about 5%.
            // Even a u of 1 would give 1999, the last index.
            auto rank = static_cast<std::size_t>(std::pow(2000.0, u)) - 1;
            for (char c : vocabulary[rank]) bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(random() % 12 == 0 ? '\n' : ' ');
        }
    }
    bytes.resize(size);
    return bytes;
}

// Makes each kind once, when a benchmark first asks for it, so a kind that no selected benchmark
// uses costs nothing. The reference stays valid as other kinds are added, since a std::map does
// not move its elements.
const Bytes& input(const std::string& kind) {
    static std::map<std::string, Bytes> inputs;
    auto found = inputs.find(kind);
    if (found == inputs.end()) found = inputs.emplace(kind, makeInput(kind, kInputSize)).first;
    return found->second;
}

// Hands the input to `take` the way a pass of the tool gets it: copied 64 KiB at a time into
// one buffer, as read(2) copies it from the page cache, so each chunk is in the cache when taken.
template <typename Take>
void forEachReadChunk(const Bytes& bytes, Take take) {
    // Static, so that the allocation is not paid again in each timed iteration. The copy itself is
    // timed, as part of what a pass costs.
    static Bytes buffer(kReadChunk);
    for (std::size_t position = 0; position < bytes.size(); position += kReadChunk) {
        // The last chunk may be shorter than the rest when the input is not a multiple of 64 KiB.
        std::size_t length = std::min(kReadChunk, bytes.size() - position);
        std::memcpy(buffer.data(), bytes.data() + position, length);
        take(std::span<const std::uint8_t>(buffer.data(), length));
    }
}

// Counts the whole input first, since the tree is built from the complete table of frequencies.
// The callers do this before their timed loops.
huffcrypt::HuffmanTree treeOf(const Bytes& bytes) {
    huffcrypt::ByteHistogram histogram;
    histogram.add(bytes);
    return huffcrypt::HuffmanTree(histogram.table());
}

huffcrypt::CipherSettings benchSettings() {
    huffcrypt::CipherSettings settings;
    for (std::uint32_t j = 0; j < 8; ++j) settings.key[j] = 0x1000 * j + 0x234;
    settings.iv = {0x01234567, 0x89ABCDEF};
    return settings;
}

// The first pass: counting, 64 KiB at a time, with the checksum of each chunk or without.
void histogram(benchmark::State& state, std::string kind, bool withChecksum) {
    // Fetched before the loop, so that making the input is not timed.
    const Bytes& bytes = input(kind);
    for (auto _ : state) {
        huffcrypt::ByteHistogram counts;
        huffcrypt::ByteChecksum sum;
        forEachReadChunk(bytes, [&](std::span<const std::uint8_t> chunk) {
            // Both take the chunk straight after its copy, while it is still in the cache. The
            // difference between the two variants is thus the price of the checksum in a pass.
            if (withChecksum) sum.add(chunk);
            counts.add(chunk);
        });
        benchmark::DoNotOptimize(counts.total());
        // Also read in the variant without a checksum, where nothing was added to it.
        benchmark::DoNotOptimize(sum.value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The checksum alone, on a chunk in the cache as in a pass (the input's first 64 KiB, taken again
// and again for the input's length).
void checksum(benchmark::State& state, std::string kind, const huffcrypt::ChecksumLoop& loop) {
    const Bytes& bytes = input(kind);
    auto chunk = std::span(bytes).first(kReadChunk);
    for (auto _ : state) {
        huffcrypt::ByteChecksum sum(loop);
        // The position only counts the rounds: 16 MiB / 64 KiB = 256 additions of the same chunk,
        // which makes the byte count reported below true.
        for (std::size_t position = 0; position < bytes.size(); position += kReadChunk) sum.add(chunk);
        benchmark::DoNotOptimize(sum.value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Times the work between the two passes: the tree, its code tables and the writer made from them.
// The counting is left outside. No byte rate is set, because this work depends on the table of at
// most 256 byte values and not on the input's length.
void treeBuild(benchmark::State& state, std::string kind) {
    huffcrypt::ByteHistogram counts;
    counts.add(input(kind));
    huffcrypt::FrequencyTable table = counts.table();
    for (auto _ : state) {
        huffcrypt::HuffmanTree tree(table);
        huffcrypt::CodeTables tables(tree.codeTable());
        huffcrypt::CodeWriter writer(tables);
        benchmark::DoNotOptimize(writer.bitCount());
    }
}

// Times the encoding that goes symbol by symbol through the tree and then packs the bits into
// words, for comparison with fastEncoding.
void referenceEncoding(benchmark::State& state, std::string kind) {
    const Bytes& all = input(kind);
    // Only the first MiB is used, and the rate below is computed from this shorter copy. The tree
    // is built from the same MiB, so every symbol in it has a code.
    Bytes bytes(all.begin(), all.begin() + (1 << 20));
    huffcrypt::SymbolSequence symbols(bytes.begin(), bytes.end());
    huffcrypt::HuffmanTree tree(symbols);
    for (auto _ : state) {
        huffcrypt::WordSequence words = huffcrypt::packBits(tree.encodeSymbols(symbols));
        benchmark::DoNotOptimize(words.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void fastEncoding(benchmark::State& state, std::string kind) {
    const Bytes& bytes = input(kind);
    huffcrypt::HuffmanTree tree = treeOf(bytes);
    // Counted again because treeOf keeps its histogram to itself, and the code tables here take
    // the counts as well as the codes.
    huffcrypt::ByteHistogram histogram;
    histogram.add(bytes);
    huffcrypt::CodeTables tables(tree.codeTable(), histogram.counts());
    huffcrypt::CodeWriter writer(tables);
    constexpr std::size_t kChunk = 256 * 1024;
    // Sized once for the largest output of one chunk. Each chunk overwrites the one before, so
    // neither allocation nor growing output is timed.
    Bytes out(writer.maxOutputBytes(kChunk));
    for (auto _ : state) {
        for (std::size_t position = 0; position < bytes.size(); position += kChunk) {
            // subspan needs position + kChunk to lie within the input, which holds because the
            // input's size is a multiple of 256 KiB.
            writer.encode(std::span(bytes).subspan(position, kChunk), out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The second pass: encoding and encryption, 64 KiB at a time, with the checksum of each chunk
// or without.
void encodeAndEncrypt(benchmark::State& state, std::string kind, bool withChecksum) {
    const Bytes& bytes = input(kind);
    huffcrypt::HuffmanTree tree = treeOf(bytes);
    std::size_t outputBytes = 0;
    for (auto _ : state) {
        // A new encoder for each iteration, so its setup is part of the time. The callback stands
        // where the tool would write: it only adds up the sizes, so no disk time comes in.
        huffcrypt::StreamEncoder encoder(tree, benchSettings(), [&](std::span<const std::uint8_t> chunk) {
            outputBytes += chunk.size();
            benchmark::DoNotOptimize(chunk.data());
        });
        huffcrypt::ByteChecksum sum;
        forEachReadChunk(bytes, [&](std::span<const std::uint8_t> chunk) {
            if (withChecksum) sum.add(chunk);
            encoder.encode(chunk);
        });
        // Inside the timed loop, so that the end of the stream is timed and whatever it hands to
        // the callback is counted too.
        encoder.finish();
        benchmark::DoNotOptimize(sum.value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    // outputBytes adds up over all iterations, hence the division by their number. A ratio of 0.5
    // means an output half as long as the input, and 1 means no gain.
    state.counters["output_ratio"] = static_cast<double>(outputBytes) / static_cast<double>(state.iterations() * bytes.size());
}

// Decoding's lookups: the stream of the whole input decoded in one chain of lookups, or as two
// halves side by side (the second half's first code is taken to start at its first bit: the
// bytes differ, the work is the same).
void shortCodes(benchmark::State& state, std::string kind, bool twoLanes) {
    const Bytes& bytes = input(kind);
    huffcrypt::HuffmanTree tree = treeOf(bytes);
    huffcrypt::CodeTables codeTables(tree.codeTable());
    huffcrypt::CodeWriter writer(codeTables);
    Bytes stream(writer.maxOutputBytes(bytes.size()) + 64);
    std::size_t length = writer.encode(bytes, stream.data());
    // The end of the stream goes directly behind the bytes that encode has written, so length has
    // to be advanced by the first call before it is used here.
    length += writer.finish(stream.data() + length);
    huffcrypt::DecodeTables tables(tree);
    Bytes out(bytes.size() + 64);
    // Leaves the last 8 bytes of the stream out of the decoding, so the lanes end before the data
    // does.
    const std::uint64_t bits = 8 * std::uint64_t{length} - 64;
    std::size_t decoded = 0;
    for (auto _ : state) {
        decoded = 0;
        if (!twoLanes) {
            std::uint64_t position = 0;
            while (position + huffcrypt::DecodeTables::kStepBits <= bits) {
                position = tables.decodeShortCodes(stream.data(), position, bits - huffcrypt::DecodeTables::kStepBits,
                                                   out.data(), decoded, out.size());
                // Fewer than kStepBits left means the lane is done. Otherwise the fast loop
                // stopped earlier, and decodeOne takes a single code to get past that point before
                // the fast loop goes on.
                if (position + huffcrypt::DecodeTables::kStepBits > bits) break;
                std::uint8_t symbol = 0;
                position += tables.decodeOne(stream.data(), position, bits - position, symbol);
            }
        } else {
            // Rounded down to a whole byte: with 1001 bits, 500 becomes 496.
            std::uint64_t half = bits / 2 / 8 * 8;
            // Each lane has its own bit range and its own half of the output, so the two never
            // write to the same place. The end lies kStepBits before the lane's limit, so a step
            // begun at or before it stays inside the range.
            huffcrypt::DecodeTables::Lane a{0, half - huffcrypt::DecodeTables::kStepBits, out.data(), 0, out.size() / 2};
            huffcrypt::DecodeTables::Lane b{half, bits - huffcrypt::DecodeTables::kStepBits, out.data() + out.size() / 2, 0,
                                            out.size() / 2};
            for (;;) {
                tables.decodeShortCodesTwo(stream.data(), a, b);
                bool moved = false;
                for (huffcrypt::DecodeTables::Lane* lane : {&a, &b}) {
                    // A lane that has passed its end is left alone. One that stands on a long code
                    // gets that code from decodeOne, and then both go back to the shared loop.
                    if (lane->position <= lane->end && tables.longCodeAt(stream.data(), lane->position)) {
                        std::uint8_t symbol = 0;
                        lane->position += tables.decodeOne(stream.data(), lane->position, 1 << 20, symbol);
                        lane->out[lane->produced++] = symbol;
                        moved = true;
                    }
                }
                // Neither lane had a long code to take, so another call would find nothing new to
                // do.
                if (!moved) break;
            }
            decoded = a.produced + b.produced;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The rate is in decoded bytes, not in bytes of the stream. Each iteration starts again from 0
    // and does the same work, so the last count holds for all of them.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decoded));
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* kind : {"text", "random", "skewed"}) {
        std::string name = kind;
        benchmark::RegisterBenchmark(("histogram/" + name).c_str(), histogram, name, false);
        benchmark::RegisterBenchmark(("histogram+checksum/" + name).c_str(), histogram, name, true);
        for (const auto& loop : huffcrypt::ByteChecksum::loops().available()) {
            // RegisterBenchmark keeps copies of the extra arguments, so the name and the checksum
            // loop may go out of scope before the benchmarks run.
            benchmark::RegisterBenchmark(("checksum_" + std::string(loop.name) + "/" + name).c_str(), checksum, name,
                                         loop);
        }
        benchmark::RegisterBenchmark(("tree_build/" + name).c_str(), treeBuild, name);
        benchmark::RegisterBenchmark(("reference_encoding/" + name).c_str(), referenceEncoding, name);
        benchmark::RegisterBenchmark(("fast_encoding/" + name).c_str(), fastEncoding, name);
        benchmark::RegisterBenchmark(("encode_encrypt/" + name).c_str(), encodeAndEncrypt, name, false);
        benchmark::RegisterBenchmark(("encode_encrypt+checksum/" + name).c_str(), encodeAndEncrypt, name, true);
        benchmark::RegisterBenchmark(("decode_one_lane/" + name).c_str(), shortCodes, name, false);
        benchmark::RegisterBenchmark(("decode_two_lanes/" + name).c_str(), shortCodes, name, true);
    }
    benchmark::Initialize(&argc, argv);
    // The first point at which an input is made: the registration above only stores the kinds'
    // names.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
