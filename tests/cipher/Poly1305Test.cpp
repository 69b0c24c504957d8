// Poly1305 (RFC 8439, section 2.5): the RFC's vectors on every path, the fast path against the
// reference on seeded random keys and messages, messages split anywhere, and pieces computed
// apart (also on threads) and joined.

#include "cipher/Poly1305.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cipher/Poly1305Kernel.h"
#include "support/VectorFile.h"

namespace huffcrypt {

// Names the kernel in test output.
void PrintTo(const Poly1305Kernel& kernel, std::ostream* out) { *out << kernel.name; }

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::VectorRecord;

struct Vector {
    // This becomes part of a gtest test name, so it must be unique and made of letters, digits and
    // underscores.
    std::string name;
    Bytes key, message, tag;
};

const std::vector<Vector>& rfcVectors() {
    // The file is read once, on the first call, which happens while the parameterised tests are
    // being set up. Later calls return the same list, so references to its elements stay valid
    // during the tests.
    static const std::vector<Vector> vectors = [] {
        std::vector<Vector> result;
        for (const VectorRecord& record :
             testing::readVectorFile(std::string(HUFFCRYPT_TEST_DATA) + "/poly1305-rfc8439.vec")) {
            // The number is how many records came before this one, of whatever section, so it
            // keeps the names unique: a record with two before it becomes AppendixA3_2.
            std::string name = record.section == "rfc8439-2.5.2" ? "Section252" : "AppendixA3_" + std::to_string(result.size());
            result.push_back({name, testing::octets(record.at("Key")), testing::octets(record.at("In")),
                              testing::octets(record.at("Out"))});
        }
        return result;
    }();
    return vectors;
}

Bytes tagBytes(const Poly1305Tag& tag) { return Bytes(tag.begin(), tag.end()); }

// The length comes from the constant and not from the vector, so `key` must hold at least
// kPoly1305KeySize bytes.
Poly1305Key keyOf(const Bytes& key) { return Poly1305Key(key.data(), kPoly1305KeySize); }

// Each byte takes one draw from the caller's generator, so adding, removing or reordering calls
// changes all the data that follows under the same seed.
Bytes randomBytes(std::mt19937& random, std::size_t size) {
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// A way to a tag: the reference, the one-shot function, or streaming on one kernel.
struct TagPath {
    std::string name;
    std::function<Poly1305Tag(Poly1305Key, std::span<const std::uint8_t>)> tagOf;
};

std::vector<TagPath> tagPaths() {
    std::vector<TagPath> paths = {{"reference", poly1305Reference}, {"oneShot", poly1305}};
    // The closures below keep a reference to the kernel and run long after this function has
    // returned, so available() must hand out elements that outlive the tests, not temporary
    // copies.
    for (const Poly1305Kernel& kernel : poly1305Kernels().available()) {
        paths.push_back({std::string("stream_") + kernel.name, [&kernel](Poly1305Key key, std::span<const std::uint8_t> message) {
                             Poly1305 state(key, kernel);
                             state.update(message);
                             return state.finish();
                         }});
        // The whole message is one piece, turned into a tag with no join, so a failure here points
        // at piece() or tag() rather than at joining.
        paths.push_back({std::string("piece_") + kernel.name, [&kernel](Poly1305Key key, std::span<const std::uint8_t> message) {
                             Poly1305Pieces pieces(key, kernel);
                             return pieces.tag(pieces.piece(message));
                         }});
    }
    return paths;
}

struct VectorCase {
    Vector vector;
    TagPath path;
};

// Without this, gtest would describe a failing parameter by its raw bytes.
void PrintTo(const VectorCase& testCase, std::ostream* out) { *out << testCase.vector.name << " on " << testCase.path.name; }

class Poly1305VectorTest : public ::testing::TestWithParam<VectorCase> {};

TEST_P(Poly1305VectorTest, GivesTheRfcTag) {
    const VectorCase& testCase = GetParam();
    EXPECT_EQ(tagBytes(testCase.path.tagOf(keyOf(testCase.vector.key), testCase.vector.message)), testCase.vector.tag);
}

// Crosses every vector with every path. With two kernels there are six paths (two fixed ones and
// two for each kernel), so twelve vectors give 72 tests. The kernel's name ends up in the test
// name and must therefore be valid there.
INSTANTIATE_TEST_SUITE_P(Rfc8439, Poly1305VectorTest, ::testing::ValuesIn([] {
                             std::vector<VectorCase> cases;
                             for (const Vector& vector : rfcVectors()) {
                                 for (const TagPath& path : tagPaths()) cases.push_back({vector, path});
                             }
                             return cases;
                         }()),
                         [](const auto& vectorCase) { return vectorCase.param.vector.name + "_" + vectorCase.param.path.name; });

// The other tests loop over whatever was read, so a shortened file would make them pass with fewer
// cases. This count is what notices it.
TEST(Poly1305VectorFileTest, HoldsEveryVector) { EXPECT_EQ(rfcVectors().size(), 12U); }

// How to cut a message of the given size into update calls.
struct SplitRule {
    std::string name;
    // The sizes must add up to `size`, since streamed() cuts the message by them without checking.
    // Zeros are allowed and stand for empty updates.
    std::function<std::vector<std::size_t>(std::size_t size, std::mt19937& random)> sizes;
};

// The last size is what remains: 40 bytes in steps of 16 give 16, 16 and 8. A size of 0 gives no
// sizes at all, hence no update call. The step must not be 0, or the loop would never advance.
std::vector<std::size_t> fixedSplit(std::size_t size, std::size_t step) {
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < size; at += step) sizes.push_back(std::min(step, size - at));
    return sizes;
}

const std::vector<SplitRule>& splitRules() {
    static const std::vector<SplitRule> rules = [] {
        std::vector<SplitRule> result;
        // The steps lie on, just below and just above the 16-byte block and the group of four
        // blocks, so that leftovers of many lengths are carried from one update to the next.
        for (std::size_t step : {1, 3, 15, 16, 17, 31, 32, 63, 64, 65, 100, 4096}) {
            result.push_back({"every " + std::to_string(step), [step](std::size_t size, std::mt19937&) {
                                  return fixedSplit(size, step);
                              }});
        }
        // This rule has to stay last, because AgreesWithTheReference takes it with back().
        result.push_back({"random, with empty updates", [](std::size_t size, std::mt19937& random) {
                              std::vector<std::size_t> sizes;
                              for (std::size_t at = 0; at < size;) {
                                  // About one draw in four gives a step of 0 to 2 bytes, the
                                  // others 0 to 299. A step of 0 is kept as an empty update and
                                  // leaves `at` where it is; the loop ends once later draws have
                                  // covered the message, the last of them cut to what is left.
                                  std::size_t step = std::min<std::size_t>(size - at, random() % 4 == 0 ? random() % 3 : random() % 300);
                                  sizes.push_back(step);
                                  at += step;
                              }
                              return sizes;
                          }});
        return result;
    }();
    return rules;
}

// Feeds the message to a fresh state in consecutive runs of the given sizes. An empty list means
// finish() without any update, which must still give the tag of an empty message.
Poly1305Tag streamed(const Poly1305Kernel& kernel, const Bytes& key, const Bytes& message,
                     const std::vector<std::size_t>& sizes) {
    Poly1305 state(keyOf(key), kernel);
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        state.update(std::span(message).subspan(at, size));
        at += size;
    }
    return state.finish();
}

class Poly1305KernelTest : public ::testing::TestWithParam<Poly1305Kernel> {};

TEST_P(Poly1305KernelTest, SplitsAnywhereGiveTheRfcTag) {
    // One generator serves all vectors and rules, so the random rule cuts each vector differently.
    // The fixed rules draw nothing from it.
    std::mt19937 random(1305);
    for (const Vector& vector : rfcVectors()) {
        for (const SplitRule& rule : splitRules()) {
            EXPECT_EQ(tagBytes(streamed(GetParam(), vector.key, vector.message, rule.sizes(vector.message.size(), random))),
                      vector.tag)
                << vector.name << ", split " << rule.name;
        }
    }
}

// Seeded random keys and messages of every length up to 1100 bytes (the vector kernel's groups of
// four blocks, taken two at a time, and what is left of them) and some longer, and keys and
// messages of all-ones bytes (the largest limbs and carries), against the reference.
TEST_P(Poly1305KernelTest, AgreesWithTheReference) {
    const std::uint32_t seed = 8439;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 1100; ++size) sizes.push_back(size);
    for (int i = 0; i < 20; ++i) sizes.push_back(random() % 20000);
    for (std::size_t size : sizes) {
        // Kind 0 is a random key and message, kind 1 an all-ones key with a random message, and
        // kind 2 all ones in both.
        for (int keyKind = 0; keyKind < 3; ++keyKind) {
            Bytes key = keyKind == 0 ? randomBytes(random, 32) : Bytes(32, 0xFF);
            Bytes message = keyKind == 2 ? Bytes(size, 0xFF) : randomBytes(random, size);
            Bytes expected = tagBytes(poly1305Reference(keyOf(key), message));
            // The braces make a list with the single element `size`, so the message goes in as one
            // update; for size 0 that is one empty update. The random split below covers the case
            // of no update at all, since it is an empty list for size 0.
            ASSERT_EQ(tagBytes(streamed(GetParam(), key, message, {size})), expected) << "size " << size << " key " << keyKind;
            std::vector<std::size_t> split = splitRules().back().sizes(size, random);
            ASSERT_EQ(tagBytes(streamed(GetParam(), key, message, split)), expected) << "random split, size " << size;
        }
    }
}

// Whole-block pieces of 0 to maxBlocks blocks (some empty), a last piece of any size.
// @pre maxBlocks > 0.
std::vector<std::size_t> pieceSizes(std::size_t size, std::size_t maxBlocks, std::mt19937& random) {
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    for (;;) {
        // With maxBlocks at 0 every draw would be 0 and a message that is not empty would never be
        // used up, which is why it must be positive.
        std::size_t blocks = random() % (maxBlocks + 1);
        // Stopping at >= keeps `at` below `size`, so the last piece is empty only when the message
        // is. For 34 bytes and draws of 1, 0 and 2 blocks, the sizes are 16 and 0, then 16 + 32
        // reaches past 34 and the last piece takes the remaining 18.
        if (at + blocks * kPoly1305BlockSize >= size) break;
        sizes.push_back(blocks * kPoly1305BlockSize);
        at += sizes.back();
    }
    sizes.push_back(size - at);
    return sizes;
}

// The results are in message order, which both ways of joining rely on.
std::vector<Poly1305Partial> partialsOf(const Poly1305Pieces& pieces, const Bytes& message,
                                        const std::vector<std::size_t>& sizes) {
    std::vector<Poly1305Partial> partials;
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        partials.push_back(pieces.piece(std::span(message).subspan(at, size)));
        at += size;
    }
    return partials;
}

Poly1305Partial joinFromTheFront(const Poly1305Pieces& pieces, const std::vector<Poly1305Partial>& partials) {
    // A default-made partial stands for the empty message, so joining it in front of the first
    // piece must change nothing.
    Poly1305Partial whole;
    // The earlier part of the message is always the left argument; swapping the two would describe
    // a different message.
    for (const Poly1305Partial& partial : partials) whole = pieces.join(whole, partial);
    return whole;
}

// Pairs joined level by level, as threads that join their neighbours' results would.
Poly1305Partial joinAsATree(const Poly1305Pieces& pieces, std::vector<Poly1305Partial> partials) {
    // Five partials become three, then two, then one. Only neighbours are joined, so the message
    // order holds at each level.
    while (partials.size() > 1) {
        std::vector<Poly1305Partial> next;
        for (std::size_t i = 0; i + 1 < partials.size(); i += 2) next.push_back(pieces.join(partials[i], partials[i + 1]));
        // An odd one out moves up unjoined and stays last, so a piece that ends inside a block
        // never becomes the left side of a join.
        if (partials.size() % 2 == 1) next.push_back(partials.back());
        partials = next;
    }
    return partials.empty() ? Poly1305Partial{} : partials.front();
}

TEST_P(Poly1305KernelTest, PiecesJoinedGiveTheRfcTag) {
    std::mt19937 random(2552);
    for (const Vector& vector : rfcVectors()) {
        Poly1305Pieces pieces(keyOf(vector.key), GetParam());
        // Small limits cut even these short messages into several pieces, and a limit of 1 gives
        // none longer than a block.
        for (std::size_t maxBlocks : {1, 2, 3, 7}) {
            auto partials = partialsOf(pieces, vector.message, pieceSizes(vector.message.size(), maxBlocks, random));
            EXPECT_EQ(tagBytes(pieces.tag(joinFromTheFront(pieces, partials))), vector.tag) << vector.name << " " << maxBlocks;
            EXPECT_EQ(tagBytes(pieces.tag(joinAsATree(pieces, partials))), vector.tag) << vector.name << " " << maxBlocks;
        }
    }
}

TEST_P(Poly1305KernelTest, PiecesJoinedGiveTheOneShotTag) {
    const std::uint32_t seed = 130;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 40; ++round) {
        // Round 0 uses an all-ones key and round 1 an all-ones message, for the largest values;
        // the other rounds are random in both, with messages of 0 to 4999 bytes.
        Bytes key = round == 0 ? Bytes(32, 0xFF) : randomBytes(random, 32);
        Bytes message = round == 1 ? Bytes(5000, 0xFF) : randomBytes(random, random() % 5000);
        Bytes expected = tagBytes(poly1305Reference(keyOf(key), message));
        Poly1305Pieces pieces(keyOf(key), GetParam());
        // Odd rounds use pieces of at most 4 blocks and so join many of them; even rounds go up to
        // 100 blocks and give a kernel long runs.
        auto partials = partialsOf(pieces, message, pieceSizes(message.size(), round % 2 ? 4 : 100, random));
        ASSERT_EQ(tagBytes(pieces.tag(joinFromTheFront(pieces, partials))), expected) << "round " << round;
        ASSERT_EQ(tagBytes(pieces.tag(joinAsATree(pieces, partials))), expected) << "round " << round;

        // A streaming state's partial value is the same piece, however it was streamed.
        std::size_t split = message.size() / 32 * 16;
        // The split is about half the message rounded down to whole blocks, 2496 for 5000 bytes,
        // because the front part must end on a block boundary to be joined with anything after it.
        Poly1305 front(keyOf(key), GetParam()), back(keyOf(key), GetParam());
        front.update(std::span(message).first(split));
        auto rest = std::span(message).subspan(split);
        // The steps run 1, 8, 15, 22, 29, 36, 43, 10 and so on, so the updates start at varying
        // offsets within a block. `at` moves on by the old step before the next one is computed;
        // the other order would skip or repeat bytes.
        for (std::size_t at = 0, step = 1; at < rest.size(); at += step, step = step % 40 + 7) {
            back.update(rest.subspan(at, std::min(step, rest.size() - at)));
        }
        ASSERT_EQ(tagBytes(pieces.tag(pieces.join(front.partial(), back.partial()))), expected) << "round " << round;
    }
}

// Pieces of 1 MiB and a few bytes computed on eight threads at once, joined in order.
TEST_P(Poly1305KernelTest, PiecesOnThreadsGiveTheOneShotTag) {
    const std::uint32_t seed = 8;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Bytes key = randomBytes(random, 32);
    Bytes message = randomBytes(random, (8 << 20) + 13);
    Bytes expected = tagBytes(poly1305(keyOf(key), message));
    Poly1305Pieces pieces(keyOf(key), GetParam());
    // The pieces are 1 MiB each, a whole number of blocks, and only the last is 13 bytes longer,
    // so it alone ends inside a block.
    std::vector<std::size_t> sizes(8, 1 << 20);
    sizes.back() += 13;
    // Sized before any thread starts, so that each thread writes an element of its own and the
    // vector never moves its storage under them.
    std::vector<Poly1305Partial> partials(sizes.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // `i` is captured by value because the loop changes it while the threads run. They all
        // call piece() on one shared object, so that call must not modify it.
        threads.emplace_back([&, i] { partials[i] = pieces.piece(std::span(message).subspan(i << 20, sizes[i])); });
    }
    // The partials may be read only after every thread has been joined.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(tagBytes(pieces.tag(joinFromTheFront(pieces, partials))), expected);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Poly1305KernelTest,
                         ::testing::ValuesIn(poly1305Kernels().available().begin(), poly1305Kernels().available().end()),
                         [](const auto& kernel) { return std::string(kernel.param.name); });

TEST(Poly1305PiecesTest, OnlyTheLastPieceMayEndInsideABlock) {
    Bytes key(32, 7);
    Poly1305Pieces pieces(keyOf(key));
    Bytes message(40, 1);
    // Seventeen bytes are one whole block and one byte, so nothing may follow this piece.
    Poly1305Partial shortPiece = pieces.piece(std::span(message).first(17));
    EXPECT_THROW(pieces.join(shortPiece, pieces.piece(std::span(message).subspan(17))), std::invalid_argument);
    // A whole block in front of the short piece is allowed, but the result is 33 bytes long and
    // again ends inside a block. A join must therefore carry that state over from its right side
    // for the next line to throw.
    Poly1305Partial endsShort = pieces.join(pieces.piece(std::span(message).first(16)), shortPiece);
    EXPECT_THROW(pieces.join(endsShort, pieces.piece(std::span(message).subspan(33))), std::invalid_argument);
    Poly1305 streamed(keyOf(key));
    streamed.update(std::span(message).first(17));
    // A partial taken from a streaming state is under the same rule as one made by piece().
    EXPECT_THROW(pieces.join(streamed.partial(), pieces.piece(std::span(message).subspan(17))), std::invalid_argument);
}

TEST(Poly1305StreamTest, NothingAfterFinish) {
    Bytes key(32, 9), message(20, 2);
    Poly1305 state(keyOf(key));
    state.update(message);
    // The first finish() closes the state for good: a second one, more input and even reading the
    // partial value are all refused with an exception.
    state.finish();
    EXPECT_THROW(state.update(message), std::logic_error);
    EXPECT_THROW(state.finish(), std::logic_error);
    EXPECT_THROW(state.partial(), std::logic_error);
}

TEST(TagsEqualTest, AnyBitDiffers) {
    Poly1305Tag tag;
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_TRUE(tagsEqual(tag, tag));
    Poly1305Tag zeros{};
    // Two all-zero tags are equal like any others; zero is not treated as a missing tag.
    EXPECT_TRUE(tagsEqual(zeros, zeros));
    // Flips each of the 128 bits on its own and compares in both orders, so a comparison that
    // skipped a byte or masked a bit would be caught.
    for (std::size_t i = 0; i < tag.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Poly1305Tag other = tag;
            other[i] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_FALSE(tagsEqual(tag, other)) << "byte " << i << " bit " << bit;
            EXPECT_FALSE(tagsEqual(other, tag)) << "byte " << i << " bit " << bit;
        }
    }
}

// The key's words (r as clamped, and s) are nowhere in an object's storage once it is destroyed.
template <typename Object>
void expectWipedAfterUse(const std::function<void(Object&)>& use) {
    Bytes key(32);
    // The bytes are all different, wrapping past 255 near the end, and none of the key's words is
    // zero even after clamping. A zero word would match zeroed storage and fail the test for no
    // reason.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x31 + 7 * i);
    alignas(Object) unsigned char storage[sizeof(Object)];
    // The object is built in a local buffer so that its bytes can still be examined after the
    // explicit destructor call, which ends the object but not the storage.
    auto* object = new (storage) Object(keyOf(key));
    use(*object);
    object->~Object();
    auto words = poly1305Detail::splitOneTimeKey(keyOf(key));
    // Looks at every byte offset, not just multiples of four, so a word is found wherever the
    // object's layout put it.
    for (std::size_t at = 0; at + 4 <= sizeof storage; ++at) {
        std::uint32_t word = loadLittleEndian32(storage + at);
        for (std::uint32_t keyWord : words.r) EXPECT_NE(word, keyWord) << "r at " << at;
        for (std::uint32_t keyWord : words.s) EXPECT_NE(word, keyWord) << "s at " << at;
    }
}

TEST(Poly1305WipeTest, DestructorsWipeTheKey) {
    // Twenty-one bytes are one block and five more, so the state is destroyed with input still
    // waiting for a full block. The next case destroys it after finish() instead.
    expectWipedAfterUse<Poly1305>([](Poly1305& state) { state.update(Bytes(21, 3)); });
    expectWipedAfterUse<Poly1305>([](Poly1305& state) {
        state.update(Bytes(21, 3));
        state.finish();
    });
    expectWipedAfterUse<Poly1305Pieces>([](Poly1305Pieces& pieces) { pieces.piece(Bytes(21, 3)); });
}

}  // namespace
}  // namespace huffcrypt
