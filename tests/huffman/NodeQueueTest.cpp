/*
 * Drives the queue through push, top and pop and compares its backing array, not just the order of
 * leaving, with worked tables. The layout matters because it decides which of several nodes with
 * equal freq leaves first. The queue works on pointers, so in each test the NamedNodes that own
 * the nodes are declared before the queue and outlive it. A last test runs random operations next
 * to a sorted model.
 */
#include "huffman/NodeQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <random>
#include <string>
#include <vector>

namespace huffcrypt {
namespace {

// Nodes named by one letter; the letter travels in the symbol field, which the queue never reads.
struct NamedNodes {
    // A deque, because adding at its end leaves existing elements where they are; a vector could
    // move them and break the pointers the queue holds.
    std::deque<HuffmanNode> storage;

    HuffmanNode* add(char name, std::int64_t freq) { return &storage.emplace_back(name, freq); }
};

// Lists the array in index order, which is the heap's layout and not the order of leaving.
std::string describe(const std::vector<HuffmanNode*>& array) {
    std::string text;
    for (const HuffmanNode* node : array) {
        if (!text.empty()) text += ", ";
        text += static_cast<char>(node->symbol);
        text += "(" + std::to_string(node->freq) + ")";
    }
    return text.empty() ? "(empty)" : text;
}

// leaveOrder is checked for every scenario; an empty list of arrays, for pushes or for pops, turns
// that part of the trace off.
struct QueueScenario {
    std::string name;
    std::vector<std::pair<char, std::int64_t>> pushes;
    std::vector<std::string> arraysAfterPush;  // one per push
    std::string leaveOrder;
    std::vector<std::string> arraysAfterPop;  // one per pop; empty when not traced
};

// Pushes every node, then takes top and pops until the queue is empty, checking the array
// after every step against the worked tables.
TEST(NodeQueueTest, FollowsEveryMoveOfTheWorkedScenarios) {
    // The six-node case shows that equal nodes need not leave in push order. F(1) enters below
    // C(2) and swaps with it, which gives B, D, F, A, E, C. When B leaves, D and F tie as children
    // of the hole, and the right one, F, moves up.
    const std::vector<QueueScenario> scenarios = {
        {"five nodes 5 2 1 1 2",
         {{'A', 5}, {'B', 2}, {'C', 1}, {'D', 1}, {'E', 2}},
         {"A(5)", "B(2), A(5)", "C(1), A(5), B(2)", "C(1), D(1), B(2), A(5)",
          "C(1), D(1), B(2), A(5), E(2)"},
         "CDBEA",
         {"D(1), E(2), B(2), A(5)", "B(2), E(2), A(5)", "E(2), A(5)", "A(5)", "(empty)"}},
        {"four equal nodes",
         {{'A', 1}, {'B', 1}, {'C', 1}, {'D', 1}},
         {"A(1)", "A(1), B(1)", "A(1), B(1), C(1)", "A(1), B(1), C(1), D(1)"},
         "ACBD",
         {"C(1), B(1), D(1)", "B(1), D(1)", "D(1)", "(empty)"}},
        {"six nodes 3 1 2 1 2 1: F leaves before D",
         {{'A', 3}, {'B', 1}, {'C', 2}, {'D', 1}, {'E', 2}, {'F', 1}},
         {},
         "BFDCEA",
         {}},
        {"two equal nodes leave in push order", {{'A', 7}, {'B', 7}}, {"A(7)", "A(7), B(7)"}, "AB", {"B(7)", "(empty)"}},
        {"non-decreasing pushes are never moved",
         {{'A', 1}, {'B', 2}, {'C', 2}, {'D', 3}, {'E', 9}},
         {"A(1)", "A(1), B(2)", "A(1), B(2), C(2)", "A(1), B(2), C(2), D(3)", "A(1), B(2), C(2), D(3), E(9)"},
         "ACBDE",
         {}},
    };
    for (const QueueScenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        NamedNodes nodes;
        NodeQueue queue(compareNodes);
        for (std::size_t i = 0; i < scenario.pushes.size(); ++i) {
            queue.push(nodes.add(scenario.pushes[i].first, scenario.pushes[i].second));
            if (!scenario.arraysAfterPush.empty()) {
                EXPECT_EQ(describe(queue.nodes()), scenario.arraysAfterPush[i]);
            }
        }
        std::string leaveOrder;
        for (std::size_t i = 0; queue.size() > 0; ++i) {
            leaveOrder += static_cast<char>(queue.top()->symbol);
            queue.pop();
            if (!scenario.arraysAfterPop.empty()) {
                // at() throws if a traced list has fewer entries than there are pops.
                EXPECT_EQ(describe(queue.nodes()), scenario.arraysAfterPop.at(i));
            }
        }
        EXPECT_EQ(leaveOrder, scenario.leaveOrder);
    }
}

TEST(NodeQueueTest, SizeTopAndPopOnOneNode) {
    NamedNodes nodes;
    NodeQueue queue(compareNodes);
    EXPECT_EQ(queue.size(), 0U);
    HuffmanNode* only = nodes.add('A', 4);
    queue.push(only);
    EXPECT_EQ(queue.size(), 1U);
    // Compares pointers: the queue gives back the very node that was pushed.
    EXPECT_EQ(queue.top(), only);
    queue.pop();
    EXPECT_EQ(queue.size(), 0U);
}

TEST(NodeQueueTest, OnlyAStrictlySmallerFreqReachesTheTop) {
    NamedNodes nodes;
    NodeQueue queue(compareNodes);
    for (char name : std::string("ABCD")) queue.push(nodes.add(name, 5));
    queue.push(nodes.add('E', 5));
    EXPECT_EQ(queue.top()->symbol, 'A');
    // F enters at index 5 and passes C at index 2, then A at index 0, since 4 is less than 5. E
    // stopped at once under B, because equal is not enough to move.
    queue.push(nodes.add('F', 4));
    EXPECT_EQ(queue.top()->symbol, 'F');
}

TEST(NodeQueueTest, GrowsByDoublingWithoutMovingAnything) {
    NamedNodes nodes;
    NodeQueue queue(compareNodes);
    // The capacity changes only when a push finds the array full: at the third push to 4, the
    // fifth to 8 and the ninth to 16.
    const std::vector<std::size_t> expectedCapacity = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (std::size_t i = 0; i < expectedCapacity.size(); ++i) {
        queue.push(nodes.add(static_cast<char>('A' + i), 1));
        EXPECT_EQ(queue.nodes().capacity(), expectedCapacity[i]);
    }
    EXPECT_EQ(describe(queue.nodes()), "A(1), B(1), C(1), D(1), E(1), F(1), G(1), H(1), I(1)");
}

// Random push/pop sequences: the heap invariant holds after every operation and pops come out
// in non-decreasing freq between pushes.
TEST(NodeQueueTest, RandomOperationsKeepTheHeapInvariant) {
    const std::uint32_t seed = 20261220;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    NamedNodes nodes;
    NodeQueue queue(compareNodes);
    // Holds freqs only, because which of several equal nodes leaves first is not something a
    // sorted set can tell.
    std::multiset<std::int64_t> model;
    for (int step = 0; step < 20000; ++step) {
        // An empty queue always gets a push, so top and pop never run on one. Otherwise two steps
        // in three push, and the heap grows to several thousand nodes.
        bool push = queue.size() == 0 || random() % 3 != 0;
        if (push) {
            // Only eight values, so ties are frequent.
            auto freq = static_cast<std::int64_t>(random() % 8);
            queue.push(nodes.add('x', freq));
            model.insert(freq);
        } else {
            ASSERT_EQ(queue.top()->freq, *model.begin());
            // Erasing by iterator removes one entry; erasing by value would remove every equal
            // freq.
            model.erase(model.begin());
            queue.pop();
        }
        const auto& array = queue.nodes();
        ASSERT_EQ(array.size(), model.size());
        // Index 0 has no parent, so the check starts at 1; the parent of 5 is 2.
        for (std::size_t i = 1; i < array.size(); ++i) ASSERT_LE(array[(i - 1) / 2]->freq, array[i]->freq);
    }
}

}  // namespace
}  // namespace huffcrypt
