/*
 * Merges the two nodes of smallest freq until one is left, then records the path to each leaf as
 * its symbol's code. The order of pushes and pops settles ties, so changing it can change the
 * codes. Encoding only looks codes up in the finished table.
 */
#include "huffman/HuffmanTree.h"

#include <cassert>

#include "huffman/NodeQueue.h"

namespace huffcrypt {

HuffmanTree::HuffmanTree(const SymbolSequence& symbols) : HuffmanTree(countSymbols(symbols)) {}

HuffmanTree::HuffmanTree(const FrequencyTable& frequencies) {
    if (frequencies.empty()) return;
    // The empty case has returned, so this cannot wrap below zero; 3 symbols need 2 merges, hence
    // 5 nodes.
    nodes_.reserve(2 * frequencies.size() - 1);

    NodeQueue queue(compareNodes);
    for (const auto& [symbol, count] : frequencies) {
        assert(count >= 1 && "every symbol of a FrequencyTable occurs at least once");
        queue.push(makeNode(symbol, count));
    }
    // Each round takes two nodes and adds one; a lone symbol skips the loop and its leaf becomes
    // the root.
    while (queue.size() != 1) {
        HuffmanNode* first = queue.top();
        queue.pop();
        HuffmanNode* second = queue.top();
        queue.pop();
        HuffmanNode* parent = makeNode(-1, first->freq + second->freq);
        queue.push(parent);
        // The queue reads only freq, so linking after the push changes nothing.
        parent->left = first;
        parent->right = second;
    }
    root_ = queue.top();
    assignCodes(root_, BitString());
}

HuffmanTree::~HuffmanTree() = default;

FrequencyTable HuffmanTree::countSymbols(const SymbolSequence& symbols) {
    FrequencyTable frequencies;
    for (std::int32_t symbol : symbols) ++frequencies[symbol];
    return frequencies;
}

HuffmanNode* HuffmanTree::makeNode(std::int32_t symbol, std::int64_t freq) {
    nodes_.push_back(std::make_unique<HuffmanNode>(symbol, freq));
    return nodes_.back().get();
}

// Walks depth first, extending the path by one character per level: counts 1, 2 and 4 give 00, 01
// and 1.
void HuffmanTree::assignCodes(const HuffmanNode* node, BitString code) {
    if (node->isLeaf()) {
        codeTable_[node->symbol] = std::move(code);
        return;
    }
    assignCodes(node->left, code + '0');
    assignCodes(node->right, code + '1');
}

BitString HuffmanTree::encodeSymbols(const SymbolSequence& symbols) const {
    BitString bits;
    for (std::int32_t symbol : symbols) {
        auto entry = codeTable_.find(symbol);
        if (entry != codeTable_.end()) bits += entry->second;
    }
    return bits;
}

}  // namespace huffcrypt
