// Our Poly1305 against libsodium's crypto_onetimeauth_poly1305 on long random messages and random
// keys, on every kernel, streamed in random splits and in pieces on threads. libsodium is a test
// oracle only, called through its public API; the tool never links it.

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cipher/Poly1305.h"
#include "cipher/Poly1305Kernel.h"

namespace huffcrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sodiumTag(const Bytes& key, const Bytes& message) {
    Bytes tag(crypto_onetimeauth_poly1305_BYTES);
    crypto_onetimeauth_poly1305(tag.data(), message.data(), message.size(), key.data());
    return tag;
}

Bytes randomBytes(std::mt19937& random, std::size_t size) {
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes tagBytes(const Poly1305Tag& tag) { return Bytes(tag.begin(), tag.end()); }

class SodiumCrossCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// The oracle's key and tag order, on RFC 8439's section 2.5.2 example.
TEST_F(SodiumCrossCheckTest, OracleGivesTheRfcTag) {
    const Bytes key = {0x85, 0xd6, 0xbe, 0x78, 0x57, 0x55, 0x6d, 0x33, 0x7f, 0x44, 0x52, 0xfe, 0x42, 0xd5, 0x06, 0xa8,
                       0x01, 0x03, 0x80, 0x8a, 0xfb, 0x0d, 0xb2, 0xfd, 0x4a, 0xbf, 0xf6, 0xaf, 0x41, 0x49, 0xf5, 0x1b};
    const std::string text = "Cryptographic Forum Research Group";
    const Bytes expected = {0xa8, 0x06, 0x1d, 0xc1, 0x30, 0x51, 0x36, 0xc6,
                            0xc2, 0x2b, 0x8b, 0xaf, 0x0c, 0x01, 0x27, 0xa9};
    EXPECT_EQ(sodiumTag(key, Bytes(text.begin(), text.end())), expected);
}

TEST_F(SodiumCrossCheckTest, LongMessagesAgreeOnEveryKernel) {
    const std::uint32_t seed = 1305;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 255, 4096 + 9, (1 << 20) + 1, (3 << 20) + 15, 4 << 20};
    for (int i = 0; i < 6; ++i) sizes.push_back(random() % (2 << 20));
    for (std::size_t size : sizes) {
        Bytes key = randomBytes(random, 32);
        Bytes message = randomBytes(random, size);
        Bytes expected = sodiumTag(key, message);
        Poly1305Key ourKey(key.data(), kPoly1305KeySize);
        for (const Poly1305Kernel& kernel : poly1305Kernels().available()) {
            SCOPED_TRACE(std::string(kernel.name) + ", size " + std::to_string(size));
            Poly1305 oneCall(ourKey, kernel);
            oneCall.update(message);
            ASSERT_EQ(tagBytes(oneCall.finish()), expected);

            Poly1305 streamed(ourKey, kernel);
            for (std::size_t at = 0; at < size;) {
                std::size_t step = std::min<std::size_t>(size - at, random() % 70000);
                streamed.update(std::span(message).subspan(at, step));
                at += step;
            }
            ASSERT_EQ(tagBytes(streamed.finish()), expected);

            // Four pieces of whole blocks on four threads, the last one taking the rest.
            Poly1305Pieces pieces(ourKey, kernel);
            std::size_t pieceSize = size / 4 / kPoly1305BlockSize * kPoly1305BlockSize;
            std::vector<Poly1305Partial> partials(4);
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < 4; ++i) {
                std::size_t length = i == 3 ? size - 3 * pieceSize : pieceSize;
                threads.emplace_back([&, i, length] { partials[i] = pieces.piece(std::span(message).subspan(i * pieceSize, length)); });
            }
            for (std::thread& thread : threads) thread.join();
            Poly1305Partial whole;
            for (const Poly1305Partial& partial : partials) whole = pieces.join(whole, partial);
            ASSERT_EQ(tagBytes(pieces.tag(whole)), expected);
        }
    }
}

// Keys whose r is all ones before clamping and whose s is all ones, and all-ones messages: the
// largest limbs and the carries of the last addition.
TEST_F(SodiumCrossCheckTest, LargestValuesAgree) {
    for (std::size_t size : {16, 17, 1024, 1 << 20}) {
        for (int keyKind = 0; keyKind < 2; ++keyKind) {
            Bytes key(32, 0xFF);
            if (keyKind == 1) std::fill(key.begin() + 16, key.end(), 0);
            Bytes message(size, 0xFF);
            Bytes expected = sodiumTag(key, message);
            for (const Poly1305Kernel& kernel : poly1305Kernels().available()) {
                Poly1305 state(Poly1305Key(key.data(), kPoly1305KeySize), kernel);
                state.update(message);
                EXPECT_EQ(tagBytes(state.finish()), expected) << kernel.name << ", size " << size << ", key " << keyKind;
            }
        }
    }
}

}  // namespace
}  // namespace huffcrypt
