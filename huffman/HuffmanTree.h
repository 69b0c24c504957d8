#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "huffman/HuffmanNode.h"
#include "huffman/HuffmanTypes.h"

namespace huffcrypt {

// A Huffman code fitted to one sequence of symbols.
//
// The leaves enter the node queue in ascending signed symbol order; the node that leaves the
// queue first in a merge becomes the left child; codes are the paths from the root, '0' for a
// step left and '1' for a step right. The same counts therefore always give the same codes.
//
// With one distinct symbol the tree is a single leaf and its code is empty. With no symbols at
// all the tree has no root and an empty code table.
//
// The tree owns all its nodes. It is movable but not copyable (the nodes link to each other).
class HuffmanTree {
public:
    // Counts the symbols and builds the tree from those counts.
    explicit HuffmanTree(const SymbolSequence& symbols);

    // Builds the tree from counts already made. @pre every count is at least 1.
    explicit HuffmanTree(const FrequencyTable& frequencies);

    HuffmanTree(HuffmanTree&&) noexcept = default;
    HuffmanTree& operator=(HuffmanTree&&) noexcept = default;
    HuffmanTree(const HuffmanTree&) = delete;
    HuffmanTree& operator=(const HuffmanTree&) = delete;
    ~HuffmanTree();

    // Symbol -> number of occurrences in the sequence.
    static FrequencyTable countSymbols(const SymbolSequence& symbols);

    // The root, or null for a tree built from no symbols.
    const HuffmanNode* root() const { return root_; }

    // Symbol -> its code as '0'/'1' characters, for every leaf; the one symbol of a one-leaf
    // tree has the empty code.
    const CodeTable& codeTable() const { return codeTable_; }

    // The codes of the symbols joined in sequence order. A symbol with no code contributes
    // nothing; it cannot occur in the sequence the tree was built from.
    BitString encodeSymbols(const SymbolSequence& symbols) const;

    // Number of nodes: 2k - 1 for k distinct symbols, 0 for none.
    std::size_t nodeCount() const { return nodes_.size(); }

private:
    HuffmanNode* makeNode(std::int32_t symbol, std::int64_t freq);
    void assignCodes(const HuffmanNode* node, BitString code);

    std::vector<std::unique_ptr<HuffmanNode>> nodes_;
    HuffmanNode* root_ = nullptr;
    CodeTable codeTable_;
};

}  // namespace huffcrypt
