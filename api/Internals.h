#pragma once

// What the public objects hold, for the library's own files.

#include <cstdint>
#include <optional>

#include "cipher/AuxiliaryStream.h"
#include "encoder/CodeTables.h"
#include "huffcrypt/huffcrypt.hpp"
#include "huffman/HuffmanTree.h"
#include "pair/CountsFileV2.h"

namespace huffcrypt {

struct Code::Tables {
    explicit Tables(const ByteCounts& counts);

    // No bytes, or one value: no code bits, and the counts alone give the bytes.
    bool trivial() const { return tree.root() == nullptr || tree.root()->isLeaf(); }

    ByteCounts counts;
    std::uint64_t inputBytes;
    HuffmanTree tree;
    CodeTables tables;
    std::uint64_t codeBits;
};

// A copy of a caller's key and IV, wiped when it goes, however the call that made it ends.
struct KeyCopy {
    explicit KeyCopy(const CipherSettings& from) : settings(from) {}
    ~KeyCopy() { secureZero(&settings, sizeof settings); }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;

    CipherSettings settings;
};

struct CountsFile::Fields {
    int version = 2;
    ByteCounts plainCounts{};    // version 1
    AuthenticatedCounts sealed;  // version 2
};

struct PairCheck::State {
    State(const AuthenticatedCounts& sealed, const CipherSettings& settings)
        : file(sealed), stream(settings, sealed.salt), tag(stream, authenticatedPart(sealed)) {}

    AuthenticatedCounts file;
    AuxiliaryStream stream;
    PairTag tag;
};

// Runs body, turning what the library's internal parts throw for the caller's input (their
// std::runtime_error, whose text says why) into Error with status; anything else passes through.
template <typename Body>
auto rethrowAs(Status status, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const Error&) {
        throw;
    } catch (const std::system_error&) {
        throw;
    } catch (const std::runtime_error& failure) {
        throw Error(status, failure.what());
    }
}

}  // namespace huffcrypt
