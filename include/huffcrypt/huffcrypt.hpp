#pragma once

// huffcrypt: a file's bytes Huffman-coded with a code built from their own counts, the code bits
// packed into 32-bit words and encrypted with Rabbit (RFC 4503), written least significant byte
// first with no header; and the counts file that pairs with such an encoding: the IV, the counts
// encrypted, and a Poly1305 tag over both files.
//
// An encoding takes two passes over its input: one counts the bytes (ByteCounter), from which
// the code follows (Code); the second encodes them (Encoder, or ParallelPasses on threads). Its
// counts file is written with PairSealer as the encoding's bytes go by. Decoding checks the pair
// first (PairCheck, over the whole encoding), and only then decodes (Decoder). encodePair and
// decodePair do all of it for bytes in memory.
//
// The library reads and writes no files, keeps no process-wide state and installs no signal
// handlers; its threads block every signal. Every object is used by one thread at a time; objects
// share nothing, so separate objects may be used on separate threads at once. Failures throw
// huffcrypt::Error (types.hpp) unless a caller's sink or reader threw first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "huffcrypt/types.hpp"

namespace huffcrypt {

// "1.0.0".
HUFFCRYPT_API const char* versionString();

// The most threads any call runs on.
inline constexpr unsigned kMaxThreads = 64;

// The thread count for a request of `requested` (0: one per core this process may run on, from
// its CPU affinity mask), at most kMaxThreads.
HUFFCRYPT_API unsigned threadsFor(unsigned requested);

// Of `threads`, those an input of `size` bytes (0: not known) has work for: one for an input too
// small to be cut into pieces.
HUFFCRYPT_API unsigned threadsForInput(unsigned threads, std::uint64_t size);

// Overwrites the memory with zeros in a way the compiler cannot leave out, for memory that held a
// key.
HUFFCRYPT_API void secureZero(void* memory, std::size_t size);

// Counts the 256 byte values of a stream fed in pieces of any size, with 64-bit totals.
class HUFFCRYPT_API ByteCounter {
public:
    ByteCounter();
    ~ByteCounter();
    ByteCounter(const ByteCounter&) = delete;
    ByteCounter& operator=(const ByteCounter&) = delete;

    // Counts the next bytes.
    void add(std::span<const std::uint8_t> bytes);

    // The counts of every byte added, and their sum.
    ByteCounts counts() const;
    std::uint64_t total() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The Huffman code of one input, built from its counts with fixed tie rules: the same counts give
// the same code, bit for bit.
class HUFFCRYPT_API Code {
public:
    // @throws Error kInvalidArgument when the counts add up to more than kMaxCountsTotal, or their
    //         code bits to more than 2^64 - 1.
    explicit Code(const ByteCounts& counts);
    ~Code();
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;

    const ByteCounts& counts() const;

    // The input's length: the sum of the counts.
    std::uint64_t inputBytes() const;

    // The code bits of the whole input, and the encoding's length: those bits in whole 32-bit
    // words (the last one zero-filled), 4 bytes each.
    std::uint64_t codeBits() const;
    std::uint64_t outputBytes() const;

    // The length in bits of the code of a byte value (0: the value does not occur, or it is the
    // only one, which takes no bits).
    unsigned codeLength(std::uint8_t value) const;

    struct Tables;
    const Tables& tables() const { return *tables_; }

private:
    std::unique_ptr<Tables> tables_;
};

// The encoding of bytes streamed in: their codes packed into words, encrypted (key and IV setup,
// then one keystream block per four words) and handed to the sink as bytes, a bounded buffer at
// a time. The bytes the sink gets, joined, are the encoding of the bytes written, however they
// were split. One thread; ParallelPasses runs on several.
class HUFFCRYPT_API Encoder {
public:
    // @pre code outlives the encoder.
    Encoder(const Code& code, const CipherSettings& settings, ByteSink sink);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Encodes the next bytes of the input.
    void write(std::span<const std::uint8_t> bytes);

    // Pads the last word with zero bits and hands out the rest. Call once, at the end.
    // @throws Error kInputChanged when the bytes written are not those the code was built from
    //         (a value it has no code for, or another number of bytes).
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What one pass of ParallelPasses read: its bytes, and their PassChecksum.
struct PassResult {
    std::uint64_t bytes = 0;
    std::uint64_t checksum = 0;
};

// A checksum of a stream that a pass on any number of threads gives alike: it tells whether two
// passes over one input read the same bytes. Not a cryptographic hash: it catches a file that
// changed between two reads, not a change made to keep the value.
class HUFFCRYPT_API PassChecksum {
public:
    PassChecksum();
    ~PassChecksum();
    PassChecksum(const PassChecksum&) = delete;
    PassChecksum& operator=(const PassChecksum&) = delete;

    // Takes the stream's next bytes, in pieces of any size.
    void add(std::span<const std::uint8_t> bytes);
    std::uint64_t value() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class PairCheck;

// The two passes of an encoding on threads, over an input the caller reads at any offset: the
// same bytes as Encoder; and a decoding's checking pass. Memory stays bounded (about 1 MiB per
// thread) whatever the input's length.
class HUFFCRYPT_API ParallelPasses {
public:
    // Fills `into` from byte `offset` of the input on, short only at its end. Called from several
    // threads at once. May throw; the pass then stops and throws the first exception.
    using Reader = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

    // Told how many more input bytes are done; called on the calling thread only.
    using Progress = std::function<void(std::uint64_t bytes)>;

    // @pre threads: 1 to kMaxThreads (threadsFor gives one). The threads are made when the
    // first pass needs them and both passes run on them.
    explicit ParallelPasses(unsigned threads);
    ~ParallelPasses();
    ParallelPasses(const ParallelPasses&) = delete;
    ParallelPasses& operator=(const ParallelPasses&) = delete;

    // The first pass: adds the count of every byte value of the input to counts.
    // @throws Error kInputChanged when the input gives bytes after it fell short once.
    PassResult count(const Reader& read, ByteCounts& counts, const Progress& progress = {});

    // The second pass: the encoding of the input to the sink, in order. An observer, if given,
    // gets the same bytes in the same order (from three threads on, on a thread of its own beside
    // the sink's), for a tag over the encoding, say.
    // @throws Error kInputChanged when the input is not what the code was built from.
    PassResult encode(const Reader& read, const Code& code, const CipherSettings& settings, const ByteSink& sink,
                      const Progress& progress = {}, const ByteSink& observer = {});

    // A decoding's first pass: adds an encoding of `size` bytes to check, as check.add given all
    // of it in order would; check.finish() then tells whether its tag holds. @pre nothing added
    // to check before or after (else std::logic_error).
    // @throws Error kInputChanged when the input is not `size` bytes long.
    PassResult check(const Reader& read, std::uint64_t size, PairCheck& check, const Progress& progress = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The decoding of an encoding streamed in: decrypted, its codes decoded under the code of the
// counts, the bytes handed to the sink in order. It never hands out more of a byte value than the
// counts hold, so the bytes of a wrong key or a wrong counts file stop early.
class HUFFCRYPT_API Decoder {
public:
    // threads: 1 decodes on the calling thread; more (0: one per core) decode beside a writer
    // thread, which then calls the sink. @pre code outlives the decoder; threads <= kMaxThreads.
    Decoder(const Code& code, const CipherSettings& settings, ByteSink sink, unsigned threads = 1);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes the next bytes of the encoding; any split gives the same bytes.
    void write(std::span<const std::uint8_t> encoded);

    // As write of the encoding's bytes from those written so far up to byte `size`, which `read`
    // (of a file, say) reads in order on the calling thread: from four decoding threads on,
    // straight into the decoder's own buffers (no copy), else into a chunk that stays in the
    // cache. A read shorter than asked ends the encoding there.
    // @throws what read throws, or as write.
    void write(const ParallelPasses::Reader& read, std::uint64_t size);

    // Hands out the last bytes and checks the whole. Call once, at the end.
    // @throws Error kWrongLength when the encoding had another length than code.outputBytes(),
    //         kCorrupt when its codes do not end where the counts say with zero fill, or a byte
    //         value came more often than they allow, or the bytes have other counts.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A counts file, of either version, as read or as made. Version 2 (what encoding writes) holds
// the encoding's IV, a salt, a key check, the counts encrypted and a tag over itself and the
// encoding; version 1, read for pairs made before it, holds the counts in the clear.
class HUFFCRYPT_API CountsFile {
public:
    // The longest text of either version.
    static constexpr std::size_t kMaxBytes = 8 * 1024;

    // @throws Error kMalformedCountsFile "line N: reason" for any text of neither version.
    static CountsFile parse(std::string_view text);

    CountsFile(const CountsFile&);
    CountsFile& operator=(const CountsFile&);
    CountsFile(CountsFile&&) noexcept;
    CountsFile& operator=(CountsFile&&) noexcept;
    ~CountsFile();

    int version() const;

    // Version 2: the IV the encoding was made under.
    WordPair iv() const;

    // Version 1: the counts. @throws Error kInvalidArgument on version 2, whose counts only
    // PairCheck (after the tag) or unsealedCounts (without it) gives.
    ByteCounts plainCounts() const;

    // Version 2: whether the key check holds under settings' key.
    bool keyHolds(const CipherSettings& settings) const;

    // Version 2: the counts decrypted with settings' key, without the tag (for a listing; a
    // decoding uses PairCheck). @throws Error kWrongKey when the key check fails.
    ByteCounts unsealedCounts(const CipherSettings& settings) const;

    // The file's text.
    std::string text() const;

    struct Fields;
    const Fields& fields() const { return *fields_; }

private:
    explicit CountsFile(std::unique_ptr<Fields> fields);
    std::unique_ptr<Fields> fields_;
    friend class PairSealer;
};

// The counts file of an encoding being made: sealed under the key with the encoding's IV and a
// fresh salt, its tag taken over the encoding's bytes as they go by.
class HUFFCRYPT_API PairSealer {
public:
    // settings: the key and the IV the encoding is made under. salt: a fresh value for every pair.
    PairSealer(const CipherSettings& settings, const WordPair& salt, const ByteCounts& counts);
    ~PairSealer();
    PairSealer(const PairSealer&) = delete;
    PairSealer& operator=(const PairSealer&) = delete;

    // The encoding's next bytes.
    void add(std::span<const std::uint8_t> encoded);

    // The counts file, its tag over every byte added. Call once, at the end.
    CountsFile finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The check of a version 2 pair before anything of it is decoded: the key check, then the tag
// over the counts file and the whole encoding; only then are the counts decrypted.
class HUFFCRYPT_API PairCheck {
public:
    // @throws Error kWrongKey when the key check fails under settings' key, kInvalidArgument for
    //         a version 1 file.
    PairCheck(const CountsFile& file, const CipherSettings& settings);
    ~PairCheck();
    PairCheck(const PairCheck&) = delete;
    PairCheck& operator=(const PairCheck&) = delete;

    // The encoding's next bytes.
    void add(std::span<const std::uint8_t> encoded);

    // The counts, once the tag over every byte added holds. Call once, at the end.
    // @throws Error kTampered when it does not; kInvalidArgument when the counts add up to more
    //         than kMaxCountsTotal.
    ByteCounts finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    friend class ParallelPasses;
};

// Fills words from the system's random source (getrandom): a key, an IV, a salt.
// @throws std::system_error "getrandom" when the system gives none.
HUFFCRYPT_API void randomWords(std::span<std::uint32_t> words);

// Two random words: a fresh IV or salt. @throws as randomWords.
HUFFCRYPT_API WordPair randomWordPair();

// An encoding and its counts file.
struct Pair {
    std::vector<std::uint8_t> encoded;
    std::string countsFile;
};

// The pair of input under settings' key: a fresh IV (or settings' own, with settingsIv) and a fresh
// salt, on `threads` threads (0: one per core).
HUFFCRYPT_API Pair encodePair(std::span<const std::uint8_t> input, const CipherSettings& settings, unsigned threads = 1,
                              bool settingsIv = false);

// The bytes of a pair, once every check holds (key check, tag, length, codes, counts). A version 1
// counts file is refused (kUnauthenticated) unless `unauthenticated`; it is decoded under settings'
// IV. @throws Error as PairCheck and Decoder do.
HUFFCRYPT_API std::vector<std::uint8_t> decodePair(std::span<const std::uint8_t> encoded, std::string_view countsFile,
                                                   const CipherSettings& settings, unsigned threads = 1,
                                                   bool unauthenticated = false);

// The encoding alone under settings' key and IV (no counts file): the raw format.
HUFFCRYPT_API std::vector<std::uint8_t> encodeBytes(std::span<const std::uint8_t> input, const CipherSettings& settings,
                                                    unsigned threads = 1);

}  // namespace huffcrypt
