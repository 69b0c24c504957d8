// Arbitrary push and pop sequences on the node queue: the heap invariant holds after every
// operation, and every pop takes a node of the smallest freq held.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>

#include "huffman/NodeQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::deque<huffcrypt::HuffmanNode> nodes;
    huffcrypt::NodeQueue queue(huffcrypt::compareNodes);
    std::multiset<std::int64_t> model;
    for (std::size_t i = 0; i < size; ++i) {
        if ((data[i] & 0x80) != 0 && queue.size() > 0) {
            if (queue.top()->freq != *model.begin()) std::abort();
            model.erase(model.begin());
            queue.pop();
        } else {
            std::int64_t freq = data[i] & 0x1F;
            queue.push(&nodes.emplace_back(static_cast<std::int32_t>(i), freq));
            model.insert(freq);
        }
        const auto& heap = queue.nodes();
        if (heap.size() != model.size()) std::abort();
        for (std::size_t position = 1; position < heap.size(); ++position) {
            if (heap[(position - 1) / 2]->freq > heap[position]->freq) std::abort();
        }
    }
    return 0;
}
