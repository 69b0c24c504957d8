// The passes on several threads when their input fails them: input that changes under the
// passes, a short read, which ends the counting pass there, and a failure on any thread, which
// ends the pass with its error.

#include "encoder/ParallelEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "ParallelEncoderFixture.h"
#include "encoder/ByteHistogram.h"
#include "huffman/HuffmanTree.h"

namespace huffcrypt::parallelEncoderTests {
namespace {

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
    EXPECT_THROW(ParallelEncoder(4, {{nullptr, true}, 1000}).encode(readerOf(other), tables, kSettings, sink, progress),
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
            ParallelPass pass = ParallelEncoder(4, {{nullptr, true}, 1000}).encode(gap, tables, kSettings, sink, progress);
            EXPECT_EQ(pass.bytes, 5500U);
        } catch (const ParallelEncoder::InputChanged&) {
        }
        ByteCounts recount{};
        try {
            ParallelPass pass = ParallelEncoder(4, {{nullptr, true}, 1000}).count(gap, recount, progress);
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
        ParallelPass pass = ParallelEncoder(1, {{nullptr, true}, pieceBytes}).count(gap, counts, progress);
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
    EXPECT_THROW(ParallelEncoder(4, {{nullptr, true}, pieceBytes}).count(held, counts, reported), ParallelEncoder::InputChanged);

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
    EXPECT_THROW(ParallelEncoder(2, {{nullptr, true}, pieceBytes}).count(late, counts, progress), ParallelEncoder::InputChanged);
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
        ParallelEncoder encoder(threads, {{nullptr, true}, 1000});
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

}  // namespace
}  // namespace huffcrypt::parallelEncoderTests
