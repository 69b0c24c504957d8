// The passes on several threads against the readable reference: the same file bytes for every
// thread count and piece size, pieces that end at every bit of a word, the counts and checksums
// of a pass, the thread count a request gives, and input that changes under the passes.

#include "encoder/ParallelEncoder.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "encoder/ByteHistogram.h"
#include "encoder/FileEncoder.h"
#include "common/ByteChecksum.h"
#include "huffman/HuffmanTree.h"
#include "support/FibonacciCounts.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

const CipherSettings kSettings{{0x1a2b, 0x3c4d, 0x5e6f, 0x7a8b, 0x9c0d, 0x1e2f, 0x3a4b, 0x5c6d}, {0x01234567, 0x89abcdef}};

ParallelEncoder::Reader readerOf(const Bytes& input) {
    return [&input](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        if (offset >= input.size()) return 0;
        std::size_t count = std::min<std::size_t>(into.size(), input.size() - static_cast<std::size_t>(offset));
        std::memcpy(into.data(), input.data() + offset, count);
        return count;
    };
}

ByteCounts countsOf(const Bytes& input) {
    ByteCounts counts{};
    for (std::uint8_t byte : input) ++counts[byte];
    return counts;
}

// Both passes on the given threads and pieces: the file bytes.
Bytes encodeInParallel(const Bytes& input, unsigned threads, std::size_t pieceBytes) {
    ParallelEncoder encoder(threads, {nullptr, true, pieceBytes});
    ByteCounts counts{};
    std::uint64_t progressed = 0;
    ParallelPass first = encoder.count(readerOf(input), counts, [&](std::uint64_t bytes) { progressed += bytes; });
    EXPECT_EQ(first.bytes, input.size());
    EXPECT_EQ(progressed, input.size());
    EXPECT_EQ(counts, countsOf(input));
    HuffmanTree tree(frequencyTableOf(counts));
    CodeTables tables(tree.codeTable(), counts);
    Bytes output;
    progressed = 0;
    ParallelPass second = encoder.encode(
        readerOf(input), tables, kSettings,
        [&](std::span<const std::uint8_t> bytes) { output.insert(output.end(), bytes.begin(), bytes.end()); },
        [&](std::uint64_t bytes) { progressed += bytes; });
    EXPECT_EQ(second.bytes, first.bytes);
    EXPECT_EQ(second.checksum, first.checksum);
    EXPECT_EQ(progressed, input.size());
    EXPECT_EQ(output.size(), tables.outputBytes());
    return output;
}

struct InputCase {
    std::string name;
    Bytes bytes;
};

std::vector<InputCase> inputCases() {
    std::mt19937 random(1313);
    Bytes everyValue(300001);
    for (auto& byte : everyValue) byte = static_cast<std::uint8_t>(random());
    Bytes skewed(200000);
    for (auto& byte : skewed) byte = static_cast<std::uint8_t>(random() % 10 < 9 ? 'e' : random() % 64);
    Bytes text;
    const std::string words[] = {"the ", "quick ", "brown ", "fox ", "jumps\n", "over ", "LAZY ", "dogs, ", "1234 "};
    while (text.size() < 150000) {
        const std::string& word = words[random() % 9];
        text.insert(text.end(), word.begin(), word.end());
    }
    // Fibonacci counts: codes of 1 to 25 bits, pairs that the pair table cannot hold.
    Bytes longCodes;
    for (const auto& [symbol, count] : testing::fibonacciCounts(26)) {
        longCodes.insert(longCodes.end(), static_cast<std::size_t>(count), static_cast<std::uint8_t>(symbol));
    }
    std::shuffle(longCodes.begin(), longCodes.end(), random);
    // The passes read a piece 64 KiB at a time: this input ends where such a part ends, inside
    // its one piece, so that the read after that part gives nothing.
    Bytes wholeParts;
    while (wholeParts.size() < 3 * 64 * 1024) wholeParts.insert(wholeParts.end(), text.begin(), text.end());
    wholeParts.resize(3 * 64 * 1024);
    return {
        {"empty", {}},
        {"one byte", {'x'}},
        {"one distinct value: no bits at all", Bytes(70000, 'a')},
        {"abracadabra", Bytes{'a', 'b', 'r', 'a', 'c', 'a', 'd', 'a', 'b', 'r', 'a'}},
        {"incompressible: every code 8 bits", everyValue},
        {"skewed", skewed},
        {"text", text},
        {"long codes", longCodes},
        {"three whole parts of a piece", wholeParts},
    };
}

struct Layout {
    unsigned threads;
    std::size_t pieceBytes;
};

TEST(ParallelEncoderTest, GivesAnInputNoMoreThreadsThanItHasPieces) {
    const std::uint64_t piece = 256 * 1024;
    struct Case {
        unsigned threads;
        std::uint64_t size;
        unsigned expected;
    };
    const std::vector<Case> cases = {{15, 0, 15},         {15, 1, 1},          {15, piece, 1},
                                     {15, piece + 1, 2},  {15, 4 * piece, 4},  {15, 4 * piece + 1, 5},
                                     {3, 100 * piece, 3}, {64, std::uint64_t{1} << 40, 64}};
    for (const Case& test : cases) {
        EXPECT_EQ(ParallelEncoder::threadsForInput(test.threads, test.size), test.expected)
            << test.threads << " threads, " << test.size << " bytes";
    }
}

// The cores the calling thread may run on, from its CPU affinity mask.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// A request of n threads gives n, at most kMaxThreads; 0 gives one per core the affinity mask
// allows, here the whole mask and then the calling thread held to two cores and to one.
TEST(ParallelEncoderTest, ThreadsForARequest) {
    const std::vector<std::pair<unsigned, unsigned>> requests = {{1, 1}, {2, 2}, {7, 7}, {64, 64}, {65, 64}, {1000, 64}};
    for (const auto& [requested, expected] : requests) {
        EXPECT_EQ(ParallelEncoder::threadsFor(requested), expected) << requested;
    }
    const std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(ParallelEncoder::threadsFor(0), std::min<std::size_t>(cpus.size(), ParallelEncoder::kMaxThreads));

    // The whole mask again at the end, however the test ends.
    struct Restore {
        cpu_set_t all;
        ~Restore() { sched_setaffinity(0, sizeof all, &all); }
    } restore{};
    ASSERT_EQ(sched_getaffinity(0, sizeof restore.all, &restore.all), 0);
    for (std::size_t held : {std::size_t{2}, std::size_t{1}}) {
        if (cpus.size() < held) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < held; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(ParallelEncoder::threadsFor(0), held) << "on " << held << " cores";
    }
}

TEST(ParallelEncoderTest, GivesTheReferenceBytesForEveryThreadCountAndPieceSize) {
    // On 40 threads the counting runs on all 40, the encoding on fewer: the most that ever encode.
    const std::vector<Layout> layouts = {{1, 0},  {2, 0},  {3, 0},   {7, 0},    {16, 0},
                                         {2, 1},  {3, 3},  {7, 5},   {16, 97},  {3, 4096},
                                         {40, 0}, {40, 97}};
    for (const InputCase& input : inputCases()) {
        SCOPED_TRACE(input.name);
        Bytes expected = FileEncoder(SymbolSequence(input.bytes.begin(), input.bytes.end())).encodedBytes(kSettings);
        for (const Layout& layout : layouts) {
            // Tiny pieces on the long inputs would take long; their edges are shown on a prefix.
            if (layout.pieceBytes != 0 && layout.pieceBytes < 64 && input.bytes.size() > 20000) continue;
            EXPECT_EQ(encodeInParallel(input.bytes, layout.threads, layout.pieceBytes), expected)
                << layout.threads << " threads, pieces of " << layout.pieceBytes;
        }
    }
}

// The fuzzers' seeds, whole, on every thread count, in pieces of 1 and 7 bytes.
TEST(ParallelEncoderTest, FuzzSeedsGiveTheReferenceBytes) {
    std::size_t seeds = 0;
    for (const char* target : {"round_trip", "fast_vs_reference"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(HUFFCRYPT_FUZZ_CORPUS) + "/" + target)) {
            SCOPED_TRACE(entry.path().string());
            std::ifstream file(entry.path(), std::ios::binary);
            Bytes input((std::istreambuf_iterator<char>(file)), {});
            Bytes expected = FileEncoder(SymbolSequence(input.begin(), input.end())).encodedBytes(kSettings);
            for (unsigned threads : {1U, 2U, 3U, 7U, 16U}) {
                for (std::size_t pieceBytes : {1, 7}) {
                    ASSERT_EQ(encodeInParallel(input, threads, pieceBytes), expected) << threads << " threads, pieces of " << pieceBytes;
                }
            }
            ++seeds;
        }
    }
    EXPECT_GE(seeds, 8U);
}

// Pieces of 5 bytes of text start at every bit of a 32-bit word (worked out from the code
// lengths here), and the output is still the reference's.
TEST(ParallelEncoderTest, PiecesStartAtEveryBitOfAWord) {
    Bytes text = inputCases()[6].bytes;
    text.resize(20000);
    HuffmanTree tree(SymbolSequence(text.begin(), text.end()));
    std::set<std::uint64_t> offsets;
    std::uint64_t bit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i % 5 == 0) offsets.insert(bit % 32);
        bit += tree.codeTable().at(text[i]).size();
    }
    ASSERT_EQ(offsets.size(), 32U);
    Bytes expected = FileEncoder(SymbolSequence(text.begin(), text.end())).encodedBytes(kSettings);
    for (unsigned threads : {2U, 7U}) EXPECT_EQ(encodeInParallel(text, threads, 5), expected) << threads;
}

// Seeded draws of the input, the thread count and the piece size.
TEST(ParallelEncoderTest, RandomLayouts) {
    const std::uint32_t seed = 2027;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 40; ++round) {
        Bytes input(random() % 30000);
        std::uint32_t alphabet = 1 + random() % 256;
        for (auto& byte : input) byte = static_cast<std::uint8_t>(random() % 4 == 0 ? random() % alphabet : random() % 3);
        auto threads = static_cast<unsigned>(1 + random() % 12);
        std::size_t pieceBytes = 1 + random() % 3000;
        Bytes expected = FileEncoder(SymbolSequence(input.begin(), input.end())).encodedBytes(kSettings);
        ASSERT_EQ(encodeInParallel(input, threads, pieceBytes), expected)
            << "round " << round << ": " << input.size() << " bytes, " << threads << " threads, pieces of " << pieceBytes;
    }
}

// The pass checksum is the one a single thread takes of the same bytes.
TEST(ParallelEncoderTest, CountingGivesTheChecksumOfOneThread) {
    Bytes input = inputCases()[4].bytes;  // 300,001 bytes: one piece short
    PieceChecksum sequential;
    sequential.add(input);
    for (unsigned threads : {1U, 4U}) {
        ByteCounts counts{};
        ParallelPass pass = ParallelEncoder(threads).count(readerOf(input), counts, [](std::uint64_t) {});
        EXPECT_EQ(pass.checksum, sequential.value()) << threads;
        EXPECT_EQ(pass.bytes, input.size());
    }
}

TEST(ParallelEncoderTest, InputThatChangesUnderThePassesFails) {
    Bytes input = inputCases()[6].bytes;
    ByteCounts counts = countsOf(input);
    HuffmanTree tree(frequencyTableOf(counts));
    CodeTables tables(tree.codeTable(), counts);
    auto sink = [](std::span<const std::uint8_t>) {};
    auto progress = [](std::uint64_t) {};

    // A byte value the code was not built from.
    Bytes other = input;
    other[12345] = 0xFF;
    EXPECT_THROW(ParallelEncoder(4, {nullptr, true, 1000}).encode(readerOf(other), tables, kSettings, sink, progress),
                 ParallelEncoder::InputChanged);

    // A piece that comes out short, with bytes after it (the input shrank and grew under the
    // pass): the pass ends there, so it reports fewer bytes than the other pass (which the caller
    // compares), or it fails when a thread had read on already.
    ParallelEncoder::Reader gap = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        std::size_t count = readerOf(input)(offset, into);
        return offset == 5000 ? count / 2 : count;
    };
    for (int round = 0; round < 20; ++round) {
        try {
            ParallelPass pass = ParallelEncoder(4, {nullptr, true, 1000}).encode(gap, tables, kSettings, sink, progress);
            EXPECT_EQ(pass.bytes, 5500U);
        } catch (const ParallelEncoder::InputChanged&) {
        }
        ByteCounts recount{};
        try {
            ParallelPass pass = ParallelEncoder(4, {nullptr, true, 1000}).count(gap, recount, progress);
            EXPECT_LT(pass.bytes, input.size());
        } catch (const ParallelEncoder::InputChanged&) {
        }
    }
}

// A short read means the input ends there: the counting pass counts up to it and no further,
// and on threads, a piece after it that a thread had begun to read and that still gave bytes is
// a change of the input. The reads are ordered so that each outcome is certain: on one thread
// the pieces come in order; on four, the calling thread's first piece comes out short only once
// another thread has begun a later piece, and that read ends only once the calling thread has
// reported its short piece (the progress call, which follows it).
TEST(ParallelEncoderTest, TheCountingPassEndsAtAShortRead) {
    const Bytes input = inputCases()[6].bytes;
    const std::size_t pieceBytes = 1000;
    auto progress = [](std::uint64_t) {};
    {
        SCOPED_TRACE("one thread");
        ParallelEncoder::Reader gap = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
            std::size_t count = readerOf(input)(offset, into);
            return offset == 5000 ? count / 2 : count;
        };
        ByteCounts counts{};
        ParallelPass pass = ParallelEncoder(1, {nullptr, true, pieceBytes}).count(gap, counts, progress);
        EXPECT_EQ(pass.bytes, 5500U);
        EXPECT_EQ(counts, countsOf(Bytes(input.begin(), input.begin() + 5500)));
    }
    SCOPED_TRACE("four threads");
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint64_t> shortPiece;
    bool laterPieceBegun = false, shortPieceReported = false;
    ParallelEncoder::Reader held = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        const std::uint64_t index = offset / pieceBytes;
        std::unique_lock lock(mutex);
        if (std::this_thread::get_id() == caller && !shortPiece) {
            shortPiece = index;
            changed.notify_all();
            changed.wait(lock, [&] { return laterPieceBegun; });
            return readerOf(input)(offset, into.first(into.size() / 2));
        }
        if (std::this_thread::get_id() != caller) {
            // No other thread runs ahead of the calling thread's first read.
            changed.wait(lock, [&] { return shortPiece.has_value(); });
            if (index > *shortPiece) {
                laterPieceBegun = true;
                changed.notify_all();
                changed.wait(lock, [&] { return shortPieceReported; });
            }
        }
        return readerOf(input)(offset, into);
    };
    auto reported = [&](std::uint64_t) {
        std::lock_guard lock(mutex);
        shortPieceReported = shortPieceReported || shortPiece.has_value();
        changed.notify_all();
    };
    ByteCounts counts{};
    EXPECT_THROW(ParallelEncoder(4, {nullptr, true, pieceBytes}).count(held, counts, reported), ParallelEncoder::InputChanged);

    SCOPED_TRACE("two threads, the later pieces all read before the short one is noted");
    // Whole pieces only: the other thread reads every piece after the calling thread's first, one
    // after the other, and then one of nothing; after that it makes no check of its own.
    const Bytes whole(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(input.size() / pieceBytes * pieceBytes));
    ASSERT_GE(whole.size(), 8 * pieceBytes);
    std::optional<std::uint64_t> firstPiece;
    unsigned helpersDone = 0;
    ParallelEncoder::Reader late = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        std::unique_lock lock(mutex);
        if (std::this_thread::get_id() == caller && !firstPiece) {
            firstPiece = offset / pieceBytes;
            changed.notify_all();
            changed.wait(lock, [&] { return helpersDone == 1; });
            return readerOf(whole)(offset, into.first(into.size() / 2));
        }
        if (std::this_thread::get_id() != caller) changed.wait(lock, [&] { return firstPiece.has_value(); });
        std::size_t count = readerOf(whole)(offset, into);
        if (std::this_thread::get_id() != caller && count == 0) {
            ++helpersDone;
            changed.notify_all();
        }
        return count;
    };
    counts = {};
    EXPECT_THROW(ParallelEncoder(2, {nullptr, true, pieceBytes}).count(late, counts, progress), ParallelEncoder::InputChanged);
}

// A failure on any thread (a read, the sink) ends the pass with that error, on every thread count.
TEST(ParallelEncoderTest, AFailureOnAnyThreadEndsThePass) {
    Bytes input = inputCases()[6].bytes;
    ByteCounts counts = countsOf(input);
    HuffmanTree tree(frequencyTableOf(counts));
    CodeTables tables(tree.codeTable(), counts);
    for (unsigned threads : {1U, 2U, 8U}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ParallelEncoder::Reader failing = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
            if (offset >= 40000) throw std::system_error(EIO, std::generic_category(), "input");
            return readerOf(input)(offset, into);
        };
        ParallelEncoder encoder(threads, {nullptr, true, 1000});
        ByteCounts recount{};
        EXPECT_THROW(encoder.count(failing, recount, [](std::uint64_t) {}), std::system_error);
        EXPECT_THROW(encoder.encode(failing, tables, kSettings, [](std::span<const std::uint8_t>) {}, [](std::uint64_t) {}),
                     std::system_error);

        std::atomic<int> calls{0};
        auto failingSink = [&](std::span<const std::uint8_t>) {
            if (++calls == 3) throw std::system_error(ENOSPC, std::generic_category(), "output");
        };
        EXPECT_THROW(encoder.encode(readerOf(input), tables, kSettings, failingSink, [](std::uint64_t) {}),
                     std::system_error);
    }
}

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
            ParallelEncoder encoder(layout.threads, {nullptr, true, layout.pieceBytes});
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
        ParallelEncoder encoder(threads, {nullptr, true, 1000});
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
}  // namespace huffcrypt
