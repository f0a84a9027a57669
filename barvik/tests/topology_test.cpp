// Tests of the topology model: the processor-list parser, the single-node
// fallback, the node tables and the efficiency-class ranking.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "barvik/topology/cpu.hpp"
#include "barvik/topology/cpulist.hpp"
#include "barvik/topology/efficiency.hpp"
#include "sorn_base/fatal.hpp"

namespace barvik {
namespace {

using law::identity::kNoNode;
using law::identity::NumaNodeId;
using topology::cpu::cpulist::parse_cpu_list;
using topology::cpu::efficiency::classes_from_capacities;
using topology::cpu::efficiency::sysfs::capacities_from_cpu_capacity;
using topology::cpu::tables::build_adjacent_nodes;
using topology::cpu::tables::build_node_to_index;
using topology::cpu::tables::fill_adjacency_row;
using topology::cpu::topology::CpuTopology;
using topology::cpu::topology::kNoNodeIndex;
using topology::types::cpu::NumaNode;

// Both ends are included: iota_ids(0, 3) gives 0, 1, 2, 3. A first above last gives an empty list.
std::vector<std::uint32_t> iota_ids(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

struct CpuListCase {
  std::string text;
  std::vector<std::uint32_t> expected;
};

// Only whitespace around the whole text is stripped: in "0-3, 8" the item " 8" keeps its space and
// is dropped, while the trailing newline of the first case does no harm. A bad item costs only
// itself, so the items after it still count. A range with an end above 32767 is dropped whole
// rather than cut, which is why "0-40000" gives nothing. Order and duplicates stay as written, as
// in "3,1,1".
TEST(ParseCpuListTest, AcceptsTheListFormatAndSkipsBadItems) {
  const CpuListCase cases[] = {
      {" 0-3,8,10-9,x,+12\n", {0, 1, 2, 3, 8, 12}},
      {"0-3, 8", {0, 1, 2, 3}},
      {"0-40000", {}},
      {"", {}},
      {"5,,7", {5, 7}},
      {"3,1,1", {3, 1, 1}},
      {"-1,2-", {}},
      {"32767,32768", {32767}},
      {"1-+3", {1, 2, 3}},
      {"\t00-02 \n", {0, 1, 2}},
      {"1 ,2", {2}},
      {"1--3,4-4", {4}},
      {"99999999999999999999999,6", {6}},
      {"2-0,7", {7}},
      {",", {}},
  };
  for (const CpuListCase& c : cases) EXPECT_EQ(parse_cpu_list(c.text), c.expected) << "text '" << c.text << "'";
}

// The first range alone fills the list with 32768 ids. The parser keeps duplicates, so the missing
// second 5 shows the cap at work, not a removal of repeats.
TEST(ParseCpuListTest, StopsAtTheProcessorCap) {
  std::vector<std::uint32_t> ids = parse_cpu_list("0-32767,5");
  ASSERT_EQ(ids.size(), 32768u);
  EXPECT_EQ(ids, iota_ids(0, 32767));
  // A range that crosses the cap is cut where the list is full.
  ids = parse_cpu_list("0-32764,10-20");
  // 0-32764 gives 32765 ids and leaves three places, so 10-20 contributes only 10, 11 and 12.
  ASSERT_EQ(ids.size(), 32768u);
  EXPECT_EQ(std::vector<std::uint32_t>(ids.end() - 3, ids.end()), (std::vector<std::uint32_t>{10, 11, 12}));
}

TEST(SingleNodeTest, HoldsEveryProcessorOnNodeZero) {
  for (std::uint64_t n : {0u, 1u, 4u, 9u}) {
    CpuTopology t = CpuTopology::single_node(n);
    // A count of zero is raised to one, so the fallback has a processor even when none was
    // counted.
    std::uint64_t count = n == 0 ? 1 : n;
    ASSERT_EQ(t.nodes.size(), 1u);
    EXPECT_EQ(t.nodes[0].id, 0u);
    EXPECT_EQ(t.nodes[0].processors, iota_ids(0, static_cast<std::uint32_t>(count - 1)));
    EXPECT_EQ(t.nodes[0].distances, std::vector<std::uint32_t>{10});
    EXPECT_EQ(t.processor_nodes, std::vector<NumaNodeId>(count, 0));
    EXPECT_EQ(t.node_indices, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(t.adjacent_nodes.empty());
    EXPECT_EQ(t.logical_processors, count);
    // The optional parts stay unset: the fallback knows nothing of caches, efficiency classes or
    // cores and must not report made-up values.
    EXPECT_FALSE(t.caches || t.efficiency_classes || t.core_ids);
  }
  EXPECT_EQ(CpuTopology::single_node(0), CpuTopology::single_node(1));
}

// 2^32 is the smallest count that does not fit 32 bits. FAIL is reached only when the call returns
// normally, since the fatal error leaves the try block before it.
TEST(SingleNodeTest, CountBeyondU32IsFatal) {
  try {
    CpuTopology::single_node(std::uint64_t{1} << 32);
    FAIL() << "expected a fatal error";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "invariant: logical processor count must fit a u32 processor id");
  }
}

// The processors come last and default to empty because the table tests depend on ids and
// distances alone. The initializer follows the member order of NumaNode, which differs from the
// order of the parameters.
NumaNode node(NumaNodeId id, std::vector<std::uint32_t> distances, std::vector<std::uint32_t> processors = {}) {
  return NumaNode{std::move(processors), std::move(distances), id};
}

// The index table has one entry for each id up to the largest, here three, and the unused id 1
// holds kNoNodeIndex.
TEST(NodeTablesTest, IndexTableByIdWithGaps) {
  std::vector<NumaNode> nodes = {node(0, {10, 20}), node(2, {20, 10})};
  EXPECT_EQ(build_node_to_index(nodes), (std::vector<std::uint64_t>{0, kNoNodeIndex, 1}));
  // Rows of length 2 with largest id 2 are indexed by position.
  EXPECT_EQ(build_adjacent_nodes(nodes), (std::vector<NumaNodeId>{2, 0}));
}

// The expected table is flat: for n nodes, n rows of n - 1 neighbour ids in node order, with the
// node itself left out. A single node therefore gives an empty table.
struct AdjacencyCase {
  std::vector<NumaNode> nodes;
  std::vector<NumaNodeId> expected;
};

// In the first case node 0 sees nodes 1 and 2 both at 21 and keeps their order, while node 1 puts
// node 2 (11) before node 0 (21). That gives the rows 1, 2 and 2, 0.
TEST(NodeTablesTest, AdjacencyIsNearestFirstWithStableTies) {
  const AdjacencyCase cases[] = {
      {{node(0, {10, 21, 21}), node(1, {21, 10, 11}), node(2, {21, 11, 10})}, {1, 2, 2, 0, 1, 0}},
      // Short rows: missing distances count as 20.
      {{node(0, {10}), node(1, {30, 10, 25}), node(2, {10, 19, 10})}, {1, 2, 2, 0, 0, 1}},
      {{node(0, {10})}, {}},
  };
  for (const AdjacencyCase& c : cases) EXPECT_EQ(build_adjacent_nodes(c.nodes), c.expected);
}

// The 99s stand at ids that no node has, so a read by position would show up. For node 5 it would
// take 99 as the distance to node 2 and rank node 0 first, where the right row is 2, 0.
TEST(NodeTablesTest, RowLongerThanLargestIdIsIndexedById) {
  // Ids 0, 2, 5 with six-entry rows: distances are read at the node ids.
  std::vector<NumaNode> nodes = {node(0, {10, 99, 40, 99, 99, 30}), node(2, {40, 99, 10, 99, 99, 12}),
                                 node(5, {30, 99, 12, 99, 99, 10})};
  std::array<std::pair<NumaNodeId, std::uint32_t>, 2> scratch{};
  ASSERT_EQ(fill_adjacency_row(0, nodes[0].distances, nodes, 5, scratch), 2u);
  EXPECT_EQ(scratch[0], (std::pair<NumaNodeId, std::uint32_t>{5, 30}));
  EXPECT_EQ(scratch[1], (std::pair<NumaNodeId, std::uint32_t>{2, 40}));
  EXPECT_EQ(build_adjacent_nodes(nodes), (std::vector<NumaNodeId>{5, 2, 5, 0, 2, 0}));
  EXPECT_EQ(build_node_to_index(nodes),
            (std::vector<std::uint64_t>{0, kNoNodeIndex, 1, kNoNodeIndex, kNoNodeIndex, 2}));
}

TEST(NodeTablesTest, MoreThan128NodesUseAHeapRow) {
  // Distance 10 + |i - j|: each row is nearest first, the lower id winning
  // each tie.
  const std::uint32_t n = 130;
  std::vector<NumaNode> nodes;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> row;
    // The larger id is the minuend because the ids are unsigned and a negative difference would
    // wrap.
    for (std::uint32_t j = 0; j < n; ++j) row.push_back(10 + (i > j ? i - j : j - i));
    nodes.push_back(node(i, std::move(row)));
  }
  std::vector<NumaNodeId> table = build_adjacent_nodes(nodes);
  ASSERT_EQ(table.size(), std::size_t{n} * (n - 1));
  std::vector<NumaNodeId> first(table.begin(), table.begin() + (n - 1));
  EXPECT_EQ(first, iota_ids(1, n - 1));
  // Each row holds n - 1 entries, so the row of node 64 starts at 64 * 129.
  const std::size_t row64 = 64 * (n - 1);
  EXPECT_EQ(std::vector<NumaNodeId>(table.begin() + row64, table.begin() + row64 + 5),
            (std::vector<NumaNodeId>{63, 65, 62, 66, 61}));
  std::vector<NumaNodeId> last(table.end() - (n - 1), table.end());
  std::vector<NumaNodeId> descending = iota_ids(0, n - 2);
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(last, descending);
}

// The id limit is exclusive, so 1024 itself is already refused. ADD_FAILURE, unlike FAIL, does not
// return, so a missing error in one case still lets the next one run.
TEST(NodeTablesTest, DuplicateOrLargeIdsAreFatal) {
  struct Case {
    std::vector<NumaNode> nodes;
    std::string message;
  } cases[] = {
      {{node(1, {}), node(1, {})}, "invariant check failed: duplicate NUMA node ID 1 found in topology"},
      {{node(1024, {})}, "invariant check failed: NUMA node ID 1024 exceeds maximum limit of 1024"},
  };
  for (const Case& c : cases) {
    try {
      build_node_to_index(c.nodes);
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const sorn_base::FatalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// The position in processor_nodes is the processor id, so the pairs keep the true ids 1 and 3
// after the gaps are skipped.
TEST(ProcessorNodePairsTest, SkipsProcessorsWithoutNode) {
  CpuTopology t = CpuTopology::single_node(4);
  t.processor_nodes = {kNoNode, 1, kNoNode, 0};
  EXPECT_EQ(t.processor_node_pairs(), (std::vector<std::pair<std::uint32_t, NumaNodeId>>{{1, 1}, {3, 0}}));
}

// A class is the rank of a capacity among the distinct values, the smallest being 0: 7, 3, 5
// become 2, 0, 1. A list whose length differs from the processor count gives no classes.
TEST(EfficiencyClassesTest, RanksDistinctCapacities) {
  EXPECT_EQ(classes_from_capacities({1024, 1024, 512, 512}, 4), (std::vector<std::uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(classes_from_capacities({7, 3, 5}, 3), (std::vector<std::uint8_t>{2, 0, 1}));
  EXPECT_FALSE(classes_from_capacities({1, 2}, 3));
  std::vector<std::uint32_t> many;
  // 257 distinct values would need rank 256, which does not fit a uint8_t. With one removed, the
  // highest rank is exactly 255.
  for (std::uint32_t i = 1; i <= 257; ++i) many.push_back(i);
  EXPECT_FALSE(classes_from_capacities(many, many.size()));
  many.pop_back();
  auto ranks = classes_from_capacities(many, many.size());
  ASSERT_TRUE(ranks);
  EXPECT_EQ(ranks->back(), 255);
}

// One missing, zero or malformed text discards the whole result, so a partial list never reaches
// the ranking. Whitespace around a number is accepted.
TEST(EfficiencyClassesTest, CapacityTextsMustAllBePositiveNumbers) {
  using Texts = std::vector<std::optional<std::string>>;
  EXPECT_EQ(capacities_from_cpu_capacity(Texts{"1024\n", " 512"}), (std::vector<std::uint32_t>{1024, 512}));
  EXPECT_FALSE(capacities_from_cpu_capacity(Texts{"1024", std::nullopt}));
  EXPECT_FALSE(capacities_from_cpu_capacity(Texts{"0"}));
  EXPECT_FALSE(capacities_from_cpu_capacity(Texts{"12a"}));
}

}  // namespace
}  // namespace barvik
