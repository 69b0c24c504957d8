// The observer of a pass: handed the sink's bytes in the same pieces and order, on a thread of
// its own from three threads on, and its failure ends the pass.

#include "encoder/ParallelEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ParallelEncoderFixture.h"
#include "encoder/ByteHistogram.h"
#include "encoder/FileEncoder.h"
#include "huffman/HuffmanTree.h"

namespace huffcrypt::parallelEncoderTests {
namespace {

// What the sink or the observer of a pass was handed: the pieces, and the thread of each.
struct Handed {
    std::vector<Bytes> pieces;
    std::vector<std::thread::id> threads;
    void add(std::span<const std::uint8_t> bytes) {
        pieces.emplace_back(bytes.begin(), bytes.end());
        threads.push_back(std::this_thread::get_id());
    }
    Bytes joined() const {
        Bytes all;
        for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
        return all;
    }
};

// The observer is handed the sink's bytes in the same pieces and order, from three threads on
// on a thread that is neither the writer's nor the calling thread; a slow observer or a slow
// sink holds the slots back, so that neither sees a piece's memory taken by a later piece (a
// slot freed once the writer alone was done had the observer wait for ever on a mark its piece
// no longer held).
TEST(ParallelEncoderTest, TheObserverIsHandedTheSinksPieces) {
    // Text in three pieces of the default size.
    const Bytes words = inputCases()[6].bytes;
    Bytes text;
    while (text.size() < 600000) text.insert(text.end(), words.begin(), words.end());
    const Bytes expected = FileEncoder(SymbolSequence(text.begin(), text.end())).encodedBytes(kSettings);
    ByteCounts counts = countsOf(text);
    HuffmanTree tree(frequencyTableOf(counts));
    CodeTables tables(tree.codeTable(), counts);
    const std::vector<Layout> layouts = {{1, 0}, {2, 0}, {2, 97}, {3, 1000}, {4, 1000}, {8, 97}, {16, 0}, {40, 97}};
    enum class Slow { kNeither, kObserver, kSink };
    for (const Layout& layout : layouts) {
        for (Slow slow : {Slow::kNeither, Slow::kObserver, Slow::kSink}) {
            SCOPED_TRACE(std::to_string(layout.threads) + " threads, pieces of " + std::to_string(layout.pieceBytes) +
                         ", slow " + std::to_string(static_cast<int>(slow)));
            Handed written, observed;
            auto pause = [](std::size_t piece) {
                if (piece % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            };
            ParallelEncoder encoder(layout.threads, {{nullptr, true}, layout.pieceBytes});
            ParallelPass pass = encoder.encode(
                readerOf(text), tables, kSettings,
                [&](std::span<const std::uint8_t> bytes) {
                    if (slow == Slow::kSink) pause(written.pieces.size());
                    written.add(bytes);
                },
                [](std::uint64_t) {},
                [&](std::span<const std::uint8_t> bytes) {
                    if (slow == Slow::kObserver) pause(observed.pieces.size());
                    observed.add(bytes);
                });
            EXPECT_EQ(pass.bytes, text.size());
            EXPECT_EQ(written.joined(), expected);
            ASSERT_EQ(observed.pieces, written.pieces);
            ASSERT_GE(written.pieces.size(), 2U);
            // The last word, where the stream ends inside one, comes after the pass on the calling
            // thread; the pieces before it all on one thread each.
            const std::thread::id caller = std::this_thread::get_id();
            const std::size_t onThreads = written.pieces.size() - 1;
            const std::set<std::thread::id> writers(written.threads.begin(), written.threads.begin() + onThreads);
            const std::set<std::thread::id> observers(observed.threads.begin(), observed.threads.begin() + onThreads);
            ASSERT_EQ(writers.size(), 1U);
            ASSERT_EQ(observers.size(), 1U);
            if (layout.threads > 2) {
                EXPECT_NE(*observers.begin(), *writers.begin());
                EXPECT_NE(*observers.begin(), caller);
                EXPECT_NE(*writers.begin(), caller);
            } else {
                EXPECT_EQ(*observers.begin(), caller);
                EXPECT_EQ(*writers.begin(), caller);
            }
        }
    }
}

// An observer's failure ends the pass with its error, on its own thread or not; the encoder's
// threads take the next pass as before.
TEST(ParallelEncoderTest, AFailingObserverEndsThePass) {
    Bytes input = inputCases()[6].bytes;
    ByteCounts counts = countsOf(input);
    HuffmanTree tree(frequencyTableOf(counts));
    CodeTables tables(tree.codeTable(), counts);
    for (unsigned threads : {1U, 2U, 3U, 8U}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ParallelEncoder encoder(threads, {{nullptr, true}, 1000});
        std::atomic<int> calls{0};
        auto failingObserver = [&](std::span<const std::uint8_t>) {
            if (++calls == 3) throw std::runtime_error("observer");
        };
        EXPECT_THROW(encoder.encode(readerOf(input), tables, kSettings, [](std::span<const std::uint8_t>) {},
                                    [](std::uint64_t) {}, failingObserver),
                     std::runtime_error);
        Bytes output;
        encoder.encode(
            readerOf(input), tables, kSettings,
            [&](std::span<const std::uint8_t> bytes) { output.insert(output.end(), bytes.begin(), bytes.end()); },
            [](std::uint64_t) {});
        EXPECT_EQ(output, FileEncoder(SymbolSequence(input.begin(), input.end())).encodedBytes(kSettings));
    }
}

}  // namespace
}  // namespace huffcrypt::parallelEncoderTests
