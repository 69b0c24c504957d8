#pragma once

#include <cstdint>

namespace huffcrypt {

// A node of the code tree. A leaf has both children null and carries a symbol; an internal node
// has both children set, symbol -1 and the sum of its children's freq. A node is a leaf exactly
// when left is null: the symbol field never decides it.
struct HuffmanNode {
    HuffmanNode(std::int32_t symbolValue, std::int64_t frequency) : freq(frequency), symbol(symbolValue) {}

    std::int64_t freq;
    std::int32_t symbol;
    HuffmanNode* left = nullptr;
    HuffmanNode* right = nullptr;

    // A leaf has no children; an inner node has both.
    bool isLeaf() const { return left == nullptr; }
};

// The queue's ordering: true exactly when x's freq is greater than y's. Reads no other field, so
// nodes of equal freq are told apart only by where the heap has moved them.
inline bool compareNodes(const HuffmanNode& x, const HuffmanNode& y) { return x.freq > y.freq; }

}  // namespace huffcrypt
