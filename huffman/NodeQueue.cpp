#include "huffman/NodeQueue.h"

#include <algorithm>
#include <cassert>

namespace huffcrypt {

void NodeQueue::siftUp(std::size_t hole, HuffmanNode* node) {
    // A parent of equal freq stops the climb, so the node settles below its equals.
    while (hole > 0) {
        std::size_t parent = (hole - 1) / 2;
        if (!ranksAfter(nodes_[parent], node)) break;
        nodes_[hole] = nodes_[parent];
        hole = parent;
    }
    nodes_[hole] = node;
}

void NodeQueue::push(HuffmanNode* node) {
    std::size_t count = nodes_.size();
    // Capacities run 1, 2, 4, 8, ...; the copy keeps every reference at its position.
    if (count == nodes_.capacity()) nodes_.reserve(count + std::max<std::size_t>(count, 1));
    nodes_.push_back(node);
    siftUp(count, node);
}

HuffmanNode* NodeQueue::top() const {
    assert(!nodes_.empty() && "top() on an empty NodeQueue");
    return nodes_.empty() ? nullptr : nodes_.front();
}

void NodeQueue::pop() {
    assert(!nodes_.empty() && "pop() on an empty NodeQueue");
    if (nodes_.size() <= 1) {
        nodes_.clear();
        return;
    }
    HuffmanNode* last = nodes_.back();
    std::size_t heapSize = nodes_.size() - 1;  // positions 0 .. heapSize-1 are repaired
    std::size_t hole = 0;
    // Descend to the bottom without looking at the last node; on equal freq the right child moves up.
    while (2 * hole + 2 <= heapSize - 1) {
        std::size_t left = 2 * hole + 1;
        std::size_t right = 2 * hole + 2;
        std::size_t chosen = ranksAfter(nodes_[right], nodes_[left]) ? left : right;
        nodes_[hole] = nodes_[chosen];
        hole = chosen;
    }
    if (2 * hole + 1 == heapSize - 1) {
        nodes_[hole] = nodes_[heapSize - 1];
        hole = heapSize - 1;
    }
    siftUp(hole, last);
    nodes_.pop_back();
}

}  // namespace huffcrypt
