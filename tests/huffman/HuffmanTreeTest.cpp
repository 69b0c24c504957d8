/*
 * Compares the trees built from small inputs with codes, bit strings, shapes and queue arrays
 * worked out by hand, then checks general properties on random sequences. The exact codes matter,
 * not just their lengths, because equal counts are settled by the order in which nodes enter and
 * leave the queue. One test therefore repeats the merge loop directly on a NodeQueue, so that a
 * changed code can be traced to the step where the array first differs.
 */
#include "huffman/HuffmanTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "huffman/NodeQueue.h"

namespace huffcrypt {
namespace {

// The cast through unsigned char keeps symbols in 0 to 255 even where char is signed; codesOf
// casts the same way, so the keys of both agree.
SymbolSequence symbolsOf(const std::string& text) {
    SymbolSequence symbols;
    for (char c : text) symbols.push_back(static_cast<unsigned char>(c));
    return symbols;
}

CodeTable codesOf(const std::vector<std::pair<char, std::string>>& entries) {
    CodeTable table;
    for (const auto& [symbol, code] : entries) table[static_cast<unsigned char>(symbol)] = code;
    return table;
}

// The tree written out: a leaf as its symbol's character, an internal node as (left right).
std::string shapeOf(const HuffmanNode* node) {
    // The recursion ends at the leaves and follows both children of every other node, so node must
    // not be null; the caller asserts that the root exists first.
    if (node->isLeaf()) return std::string(1, static_cast<char>(node->symbol));
    return "(" + shapeOf(node->left) + " " + shapeOf(node->right) + ")";
}

// The input serves twice: the tree is built from it, and the same symbols are then encoded to give
// bits.
struct CodeCase {
    std::string name;
    std::string input;
    CodeTable codes;
    BitString bits;
};

// One row per tie rule: each fails if that rule changes.
TEST(HuffmanTreeTest, CodesAndBitsOfSmallInputs) {
    // Worked through for "ABCD": A leaves first, the hole takes C, so A and C merge into N1(2). B
    // and D, still 1 each, leave before N1 and merge into N2(2). N1 then leaves first and goes
    // left, which gives A 00, C 01, B 10, D 11.
    const std::vector<CodeCase> cases = {
        {"one symbol: empty code, no bits", "aaaa", codesOf({{'a', ""}}), ""},
        {"equal counts: the smaller symbol is left", "ba", codesOf({{'a', "0"}, {'b', "1"}}), "10"},
        {"the rarer symbol leaves first", "aab", codesOf({{'a', "1"}, {'b', "0"}}), "110"},
        {"a merged node leaves after an equal leaf", "abc", codesOf({{'a', "10"}, {'b', "11"}, {'c', "0"}}), "10110"},
        {"four equal: the hole takes the right child", "ABCD",
         codesOf({{'A', "00"}, {'B', "10"}, {'C', "01"}, {'D', "11"}}), "00100111"},
        {"nine a and one b", "aaaaaaaaab", codesOf({{'a', "1"}, {'b', "0"}}), "1111111110"},
        {"abracadabra", "abracadabra",
         codesOf({{'a', "0"}, {'b', "110"}, {'c', "100"}, {'d', "101"}, {'r', "111"}}),
         "01101110100010101101110"},
    };
    for (const CodeCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HuffmanTree tree(symbolsOf(testCase.input));
        EXPECT_EQ(tree.codeTable(), testCase.codes);
        EXPECT_EQ(tree.encodeSymbols(symbolsOf(testCase.input)), testCase.bits);
    }
}

// The counts are a 5, b 2, c 1, d 1, r 2. The merges are c + d = 2, b + r = 4, then 2 + 4 = 6, and
// last a + 6 = 11. The first node taken goes left, so a, with 5 against 6, gets the code 0.
TEST(HuffmanTreeTest, AbracadabraMergeByMerge) {
    HuffmanTree tree(symbolsOf("abracadabra"));
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(shapeOf(tree.root()), "(a ((c d) (b r)))");
    EXPECT_EQ(tree.root()->freq, 11);
    EXPECT_EQ(tree.root()->symbol, -1);
    EXPECT_EQ(tree.root()->right->freq, 6);         // N3
    EXPECT_EQ(tree.root()->right->left->freq, 2);   // N1
    EXPECT_EQ(tree.root()->right->right->freq, 4);  // N2
    // Five leaves and four merged nodes.
    EXPECT_EQ(tree.nodeCount(), 9U);
}

// The queue arrays of the abracadabra build, driven the way the builder drives the queue.
TEST(HuffmanTreeTest, AbracadabraQueueArraysAfterEveryMerge) {
    std::vector<HuffmanNode> leaves = {{'a', 5}, {'b', 2}, {'c', 1}, {'d', 1}, {'r', 2}};
    std::vector<HuffmanNode> merged;
    // The queue holds pointers into this vector, and describe counts from its start. Five leaves
    // need exactly four merges, so with this room no emplace_back moves the nodes.
    merged.reserve(4);
    NodeQueue queue(compareNodes);
    for (HuffmanNode& leaf : leaves) queue.push(&leaf);
    auto describe = [&] {
        std::string text;
        for (const HuffmanNode* node : queue.nodes()) {
            if (!text.empty()) text += ", ";
            // Merged nodes carry the symbol -1 and are named by their place in merged, so the
            // first is N1.
            text += node->symbol >= 0 ? std::string(1, static_cast<char>(node->symbol))
                                      : "N" + std::to_string(&*node - merged.data() + 1);
            text += "(" + std::to_string(node->freq) + ")";
        }
        return text;
    };
    EXPECT_EQ(describe(), "c(1), d(1), b(2), a(5), r(2)");
    const std::vector<std::string> expected = {"b(2), r(2), a(5), N1(2)", "N1(2), a(5), N2(4)", "a(5), N3(6)", "N4(11)"};
    for (const std::string& arrayAfter : expected) {
        // Both nodes have to leave before their sum goes in. In the first round c(1) and d(1)
        // leave, and N1(2) is added at the end, where it stays because its parent r(2) is not
        // larger.
        HuffmanNode* first = queue.top();
        queue.pop();
        HuffmanNode* second = queue.top();
        queue.pop();
        merged.emplace_back(-1, first->freq + second->freq);
        queue.push(&merged.back());
        EXPECT_EQ(describe(), arrayAfter);
    }
}

// With 256 equal counts, a power of two, the tree is full and every leaf sits at depth 8: 256 * 8
// = 2048 bits and 2 * 256 - 1 = 511 nodes.
TEST(HuffmanTreeTest, AllByteValuesOnce) {
    SymbolSequence symbols;
    for (int value = 0; value < 256; ++value) symbols.push_back(value);
    HuffmanTree tree(symbols);
    const CodeTable& codes = tree.codeTable();
    ASSERT_EQ(codes.size(), 256U);
    for (const auto& [symbol, code] : codes) EXPECT_EQ(code.size(), 8U) << symbol;
    // The codes do not rise with the symbols, since ties follow the heap's layout: 2 comes right
    // after 0, while 1 is far away. A changed tie rule shows here even though all lengths stay 8.
    const std::vector<std::pair<int, std::string>> listed = {
        {0, "00000000"},  {1, "11101111"},   {2, "00000001"},   {3, "00010001"},  {97, "11001001"},
        {127, "00011001"}, {128, "00011000"}, {254, "00011011"}, {255, "01101001"}};
    for (const auto& [symbol, code] : listed) EXPECT_EQ(codes.at(symbol), code) << symbol;
    EXPECT_EQ(tree.encodeSymbols(symbols).size(), 2048U);
    EXPECT_EQ(tree.nodeCount(), 511U);
    // The first merges pair 0 with 2, 6 with 14, 30 with 62 and 126 with 254, first one left.
    for (auto [left, right] : std::vector<std::pair<int, int>>{{0, 2}, {6, 14}, {30, 62}, {126, 254}}) {
        const BitString& leftCode = codes.at(left);
        EXPECT_EQ(leftCode.back(), '0');
        // Siblings share their first seven bits: 254 is 00011011, so 126 must be 00011010.
        EXPECT_EQ(codes.at(right), leftCode.substr(0, 7) + "1");
    }
}

// The root is null here, so code that follows root() has to check it first.
TEST(HuffmanTreeTest, EmptySequenceGivesNoRootAndNoCodes) {
    HuffmanTree tree(SymbolSequence{});
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_TRUE(tree.codeTable().empty());
    EXPECT_EQ(tree.nodeCount(), 0U);
    EXPECT_EQ(tree.encodeSymbols(SymbolSequence{}), "");
}

TEST(HuffmanTreeTest, LeavesEnterInSignedSymbolOrder) {
    // Like "abc": the two smallest symbols are merged first and the merged node leaves last.
    HuffmanTree tree(SymbolSequence{1000000, -5, 3});
    // All counts are 1, so the symbol order alone decides. Compared as unsigned, -5 would come
    // last and get the code 0.
    EXPECT_EQ(tree.codeTable(), (CodeTable{{-5, "10"}, {3, "11"}, {1000000, "0"}}));
}

TEST(HuffmanTreeTest, CountsBeyondThirtyTwoBitsKeepTheirOrder) {
    const std::int64_t billion = 1000000000;
    // Symbols 1 and 2 merge to 6 billion, so 0 with 5 billion leaves first and gets 0. Cut to 32
    // bits, 5 billion would become 705,032,704, the smallest count, and 0 would be merged first.
    HuffmanTree large(FrequencyTable{{0, 5 * billion}, {1, 3 * billion}, {2, 3 * billion}});
    HuffmanTree small(FrequencyTable{{0, 5}, {1, 3}, {2, 3}});
    EXPECT_EQ(large.codeTable(), (CodeTable{{0, "0"}, {1, "10"}, {2, "11"}}));
    EXPECT_EQ(large.codeTable(), small.codeTable());
    EXPECT_EQ(large.root()->freq, 11 * billion);
}

// Seeded random sequences: building from the counts gives the same codes as building from the
// sequence; reordering changes no code; the tree has 2k - 1 nodes, its root counts every symbol,
// and no code is a prefix of another.
TEST(HuffmanTreeTest, RandomSequencesKeepTheTreeInvariants) {
    const std::uint32_t seed = 4503;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto next = [&random](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
    for (int round = 0; round < 200; ++round) {
        // At least one symbol, so the root read below is never null.
        std::size_t length = 1 + next(3000);
        std::uint32_t alphabet = 1 + next(256);
        bool skewed = round % 2 == 1;
        SymbolSequence symbols;
        for (std::size_t i = 0; i < length; ++i) {
            std::uint32_t value = next(alphabet);
            // The smaller of two draws favours low values, which makes the counts uneven in every
            // other round.
            if (skewed) value = std::min(value, next(alphabet));
            symbols.push_back(static_cast<std::int32_t>(value));
        }
        HuffmanTree tree(symbols);
        FrequencyTable counts = HuffmanTree::countSymbols(symbols);
        ASSERT_EQ(HuffmanTree(counts).codeTable(), tree.codeTable());

        SymbolSequence shuffled = symbols;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        ASSERT_EQ(HuffmanTree(shuffled).codeTable(), tree.codeTable());

        ASSERT_EQ(tree.nodeCount(), 2 * counts.size() - 1);
        ASSERT_EQ(tree.root()->freq, static_cast<std::int64_t>(length));
        std::size_t expectedBits = 0;
        // Each symbol adds its count times its code length; for abracadabra that is 5 * 1 + 6 * 3
        // = 23.
        for (const auto& [symbol, count] : counts) expectedBits += static_cast<std::size_t>(count) * tree.codeTable().at(symbol).size();
        ASSERT_EQ(tree.encodeSymbols(symbols).size(), expectedBits);
        const CodeTable& codes = tree.codeTable();
        for (auto a = codes.begin(); a != codes.end(); ++a)
            for (auto b = codes.begin(); b != codes.end(); ++b)
                if (a != b && codes.size() > 1) {
                    // rfind with position 0 looks only at the start, so a result of 0 means that
                    // a's code is a prefix of b's.
                    ASSERT_NE(b->second.rfind(a->second, 0), 0U) << a->first << " " << b->first;
                }
    }
}

}  // namespace
}  // namespace huffcrypt
