#pragma once

// The two passes on several threads, giving the same bytes as one StreamEncoder.
//
// The input is cut into pieces of PieceChecksum::kBytes. Counting: each thread counts and checks
// the pieces it takes, and the counts are added up. Encoding: a thread takes a piece, checks it
// and encodes it from a byte boundary; once the code bits of every piece before are known, the
// piece's place in the stream (a prefix sum) is too, and the thread moves its bytes there,
// starting inside the byte where the piece before ends. The calling thread joins the edge words
// and applies the keystream in order (the one part that cannot be split: each Rabbit state
// follows from the one before); a writer thread hands the bytes to the sink in order, and a
// thread beside it the same bytes to an observer, where there is one. At most two pieces per
// encoding thread are in flight, so memory stays bounded whatever the input's length (about
// 1 MiB per thread), and at most 16 threads encode, so it stays bounded whatever the thread
// count. The second pass is a ParallelEncodingPass (ParallelEncodingPass.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "cipher/Keystream.h"
#include "cipher/Poly1305.h"
#include "encoder/CodeTables.h"
#include "encoder/EncoderChoices.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt {

namespace threads {
class Pool;
}

// What a pass read: its bytes and their PieceChecksum.
struct ParallelPass {
    std::uint64_t bytes = 0;
    std::uint64_t checksum = 0;
};

// How a ParallelEncoder runs; all choices give the same bytes.
struct ParallelEncoderTuning : EncoderChoices {
    // 0: PieceChecksum::kBytes. Tests take small pieces so that pieces end at every bit of a
    // byte and a word; the pass checksums are then not those of InputFile.
    std::size_t pieceBytes = 0;
};

class ParallelEncoder {
public:
    // Fills into from byte offset of the input on, short only at its end. Called from several
    // threads at once. May throw; the pass then stops and throws the first exception.
    using Reader = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

    // Told how many more input bytes are done; called on the calling thread only.
    using Progress = std::function<void(std::uint64_t bytes)>;


    // Thrown when a byte has no code or the input gives bytes past the end it had.
    struct InputChanged : std::runtime_error {
        InputChanged() : std::runtime_error("the input changed") {}
    };

    using Tuning = struct ParallelEncoderTuning;

    // threads (1 to kMaxThreads): counting runs on that many, the calling thread one of them;
    // encoding on as many (one fewer from three on, two fewer from four on with an observer, and
    // at most 16) beside the calling thread, which applies the keystream, and, from three on, a
    // writer thread (and an observer's).
    // Its threads are made when the first pass needs them, and both passes run on them.
    explicit ParallelEncoder(unsigned threads, const Tuning& tuning = {});
    ~ParallelEncoder();
    ParallelEncoder(const ParallelEncoder&) = delete;
    ParallelEncoder& operator=(const ParallelEncoder&) = delete;

    // The first pass: adds the count of every byte value of the input to counts.
    // @throws InputChanged when a piece after a short one still gives bytes.
    ParallelPass count(const Reader& read, ByteCounts& counts, const Progress& progress);

    // The second pass: the encrypted code words of the input (IV setup on) to the sink, in
    // order, the last word zero-filled. The tables are those of the code the counts gave.
    // An observer, if given, is handed the same bytes in the same pieces and order as the sink:
    // from three threads on, on a thread of its own beside the writer's, the two at once, so
    // that its work (a tag over the output, say) does not hold up the writing; below three,
    // after the sink, on the thread that calls it. A piece's memory is used again only once
    // both are done with it.
    // @throws InputChanged (with no file name; the caller names it).
    ParallelPass encode(const Reader& read, const CodeTables& tables, const CipherSettings& settings, const ByteSink& sink,
                        const Progress& progress, const ByteSink& observer = {});

    // A decoding's checking pass over an input of `size` bytes: the Poly1305 partial value under
    // key of its whole 16-byte blocks (the accumulator started at zero), and the bytes after them
    // into tail. Each thread tags a run of pieces of its own (the calling thread the last), and
    // the runs' values are joined in order. @pre the pieces are whole 16-byte blocks.
    // @throws InputChanged when the input is not `size` bytes long.
    ParallelPass tag(const Reader& read, std::uint64_t size, Poly1305Key key, Poly1305Partial& wholeBlocks,
                     std::vector<std::uint8_t>& tail, const Progress& progress);

    // The thread count for a request of n (0: one per core this process may run on), at most
    // kMaxThreads.
    static unsigned threadsFor(unsigned n);

    // Of `threads`, those an input of `size` bytes (0: not known) has work for: no more than it
    // has pieces, and so one for an input of one piece, which then takes the one-thread path.
    static unsigned threadsForInput(unsigned threads, std::uint64_t size);

    static constexpr unsigned kMaxThreads = 64;

private:
    unsigned threads_;
    Tuning tuning_;
    std::size_t pieceBytes_;
    std::size_t partBytes_;  // what a pass reads of a piece at once
    std::unique_ptr<threads::Pool> pool_;
};

}  // namespace huffcrypt
