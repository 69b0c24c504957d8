#pragma once

// Poly1305 (RFC 8439, section 2.5): a one-time authenticator. The 32-byte one-time key is r (16
// bytes, clamped by the algorithm) followed by s (16 bytes); the tag is 16 bytes. A one-time key
// authenticates one message only.
//
// Three ways to the same tag:
// - poly1305Reference: the RFC's section 2.5.1 written out on plain multi-word numbers, for
//   reading and for checking the others;
// - Poly1305 (streaming, any split of the message) and poly1305 (one shot), on the fast path;
// - Poly1305Pieces: the accumulator over separate pieces of one message (on separate threads, say),
//   joined in order with powers of r.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/KernelChoice.h"

namespace huffcrypt {

inline constexpr std::size_t kPoly1305KeySize = 32;
inline constexpr std::size_t kPoly1305TagSize = 16;
inline constexpr std::size_t kPoly1305BlockSize = 16;

using Poly1305Key = std::span<const std::uint8_t, kPoly1305KeySize>;
using Poly1305Tag = std::array<std::uint8_t, kPoly1305TagSize>;

// The tag of message under key, computed as RFC 8439 section 2.5.1 reads: clamp r, add each
// 16-byte block with a 0x01 byte appended (the last block may be shorter) to the accumulator,
// multiply by r modulo 2^130 - 5, and add s modulo 2^128. Slow; for tests and for reading.
Poly1305Tag poly1305Reference(Poly1305Key key, std::span<const std::uint8_t> message);

// The tag of message under key on the fast path (poly1305Kernels().best()); equal to
// poly1305Reference(key, message).
Poly1305Tag poly1305(Poly1305Key key, std::span<const std::uint8_t> message);

// Whether two tags are the same, in a time that does not depend on where they differ.
bool tagsEqual(std::span<const std::uint8_t, kPoly1305TagSize> a, std::span<const std::uint8_t, kPoly1305TagSize> b);

// The accumulator over one piece of a message, before s is added: a value modulo 2^130 - 5 and
// the number of 16-byte blocks it covers (a short last block counts as one). Only values made by
// Poly1305Pieces (piece, join) or Poly1305::partial, or a default one (the empty piece), may be
// given to join and tag. It is derived from r: the destructor wipes it.
struct Poly1305Partial {
    std::array<std::uint64_t, 3> accumulator{};  // h = [0] + [1] 2^64 + [2] 2^128, not fully reduced
    std::uint64_t blockCount = 0;
    bool endsWithShortBlock = false;  // only the message's last piece may

    Poly1305Partial() = default;
    Poly1305Partial(const Poly1305Partial&) = default;
    Poly1305Partial& operator=(const Poly1305Partial&) = default;
    ~Poly1305Partial();
};

// The internal form of a one-time key for the fast path: r as limbs, its powers, and s. An
// implementation detail of the classes below (Poly1305Kernel.h sets it up).
struct Poly1305KeyState {
    std::uint64_t r0 = 0, r1 = 0;             // clamped r = r0 + r1 2^64
    std::array<std::uint32_t, 4> s{};         // s, least significant word first
    std::array<std::array<std::uint32_t, 5>, 4> powers{};  // r^1 .. r^4 in 26-bit limbs
};

// Folds blockCount whole 16-byte blocks into the accumulator h: for each block,
// h = (h + block + 2^128) * r mod p, partly reduced (h[2] below 8 on return).
// @pre h[2] below 8.
using Poly1305Blocks = void (*)(std::array<std::uint64_t, 3>& h, const Poly1305KeyState& key, const std::uint8_t* blocks,
                                std::size_t blockCount);
using Poly1305Kernel = KernelChoice<Poly1305Blocks>;

// The kernels (Poly1305Kernel.h): scalar, AVX2.
const KernelTable<Poly1305Blocks>& poly1305Kernels();

// Streaming Poly1305 on the fast path: update with the message in pieces of any size, any number
// of times, then finish. The key is copied in and wiped by finish and by the destructor.
class Poly1305 {
public:
    // Sets up r (clamped) and s from key (the caller's bytes are not kept). The kernel accumulates
    // the blocks; every kernel gives the same tag. @pre kernel is one of
    // poly1305Kernels().available(): this CPU can run it.
    explicit Poly1305(Poly1305Key key, const Poly1305Kernel& kernel = poly1305Kernels().best());
    ~Poly1305();

    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    // Appends bytes to the message. @pre finish() has not been called (else std::logic_error).
    void update(std::span<const std::uint8_t> bytes);

    // The tag of every byte given to update, in order. Wipes the key; the object may then only be
    // destroyed. @pre finish() has not been called before (else std::logic_error).
    Poly1305Tag finish();

    // The bytes given so far as one piece for Poly1305Pieces::join (a short last block padded, so
    // that only the message's last piece may end inside a block). Does not change the object.
    // @pre finish() has not been called (else std::logic_error).
    Poly1305Partial partial() const;

private:
    void wipe();

    Poly1305KeyState key_;
    std::array<std::uint64_t, 3> accumulator_{};
    std::array<std::uint8_t, kPoly1305BlockSize> pending_{};  // bytes of a block not yet complete
    std::size_t pendingSize_ = 0;
    std::uint64_t blockCount_ = 0;
    const Poly1305Kernel* kernel_;
    bool finished_ = false;
};

// One message cut into pieces, each computed on its own (all but the last of whole 16-byte
// blocks) and joined in order: for M = A || B with A whole blocks,
//   h(M) = h(A) * r^(blocks of B) + h(B)  (mod 2^130 - 5),
// then s is added once. The methods are const and may be called from several threads at once.
class Poly1305Pieces {
public:
    // Sets up r, its powers and s from key, as Poly1305 does; wiped by the destructor. @pre as
    // for Poly1305's kernel.
    explicit Poly1305Pieces(Poly1305Key key, const Poly1305Kernel& kernel = poly1305Kernels().best());
    ~Poly1305Pieces();

    Poly1305Pieces(const Poly1305Pieces&) = delete;
    Poly1305Pieces& operator=(const Poly1305Pieces&) = delete;

    // The partial value of one piece, the accumulator started at zero. A piece whose size is not a
    // multiple of 16 ends with a short block and can only be the message's last.
    Poly1305Partial piece(std::span<const std::uint8_t> bytes) const;

    // The partial value of front || back. Joining is associative, and an empty piece (a default
    // Poly1305Partial) joins as nothing. @pre front does not end with a short block (else
    // std::invalid_argument).
    Poly1305Partial join(const Poly1305Partial& front, const Poly1305Partial& back) const;

    // The tag of the message whose partial value (all pieces joined) is whole.
    Poly1305Tag tag(const Poly1305Partial& whole) const;

private:
    Poly1305KeyState key_;
    const Poly1305Kernel* kernel_;
};

}  // namespace huffcrypt
