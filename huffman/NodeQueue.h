#pragma once

#include <cstdint>
#include <vector>

#include "huffman/HuffmanNode.h"

namespace huffcrypt {

// Binary min-heap of node references, ordered by freq alone. Which of several nodes of equal freq
// leaves first decides the shape of the code tree, so every move is fixed:
// - push sifts the new node up while its parent's freq is strictly greater;
// - pop moves the hole from the top down to the bottom without comparing against the last node,
//   taking the right child when both children have equal freq (and the only child when there is
//   one), then sifts the last node up from there.
// The queue stores references only; it never creates, changes or destroys a node, and a node's
// freq must not change while the queue holds it.
class NodeQueue {
public:
    using Compare = bool (*)(const HuffmanNode&, const HuffmanNode&);

    // An empty queue ordered by compare (true: the first node ranks after the second).
    explicit NodeQueue(Compare compare = compareNodes) : compare_(compare) {}

    // Adds the node, which must outlive its time in the queue.
    void push(HuffmanNode* node);

    // The node at the top, a node of smallest freq. @pre size() > 0.
    HuffmanNode* top() const;

    // Removes the node at the top. @pre size() > 0.
    void pop();

    // The number of nodes held.
    std::uint64_t size() const { return nodes_.size(); }

    // The heap array, position 0 first; for tests that follow the exact moves.
    const std::vector<HuffmanNode*>& nodes() const { return nodes_; }

private:
    void siftUp(std::size_t hole, HuffmanNode* node);
    bool ranksAfter(const HuffmanNode* x, const HuffmanNode* y) const { return compare_(*x, *y); }

    std::vector<HuffmanNode*> nodes_;
    Compare compare_;
};

}  // namespace huffcrypt
