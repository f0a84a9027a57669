// Tests of the locality queries: the range checks on getcpu's answer, the
// per-thread node slot, and agreement with the real machine.
#include <gtest/gtest.h>

#include <thread>

#include "barvik/query/cache.hpp"
#include "barvik/query/platform.hpp"
#include "barvik/topology/linux.hpp"

namespace barvik {
namespace {

namespace detect_linux = topology::cpu::detect::linux;
using law::identity::kMaxNodeIdExclusive;
using law::identity::NumaNodeId;
using query::cache::cached_node;
using query::cache::node_or_default;
using query::platform::locality_from_getcpu;
using query::platform::query_cpu_locality_os;
using Locality = std::optional<std::pair<std::uint32_t, NumaNodeId>>;

TEST(LocalityTest, OutOfRangeAnswersCountAsNothing) {
  struct Case {
    long rc;
    unsigned processor, node;
    Locality expected;
  } cases[] = {
      {0, 5, 1, Locality{{5, 1}}},
      {0, 32767, 1023, Locality{{32767, 1023}}},
      {0, 32768, 0, std::nullopt},
      {0, 0, 1024, std::nullopt},
      {-1, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Locality got = locality_from_getcpu(c.rc, c.processor, c.node);
    EXPECT_EQ(got, c.expected) << c.rc << " " << c.processor << " " << c.node;
    EXPECT_EQ(node_or_default(got), c.expected ? c.expected->second : 0u);
  }
}

TEST(LocalityTest, RealQueryFitsTheDetectedTopology) {
  auto topology = detect_linux::detect();
  ASSERT_TRUE(topology);
  Locality here = query_cpu_locality_os();
  ASSERT_TRUE(here);  // getcpu exists on every supported kernel
  // Without a node directory the fallback table covers only as many
  // processors as the process may use, which need not include this one.
  if (here->first < topology->processor_nodes.size()) {
    EXPECT_EQ(topology->processor_nodes[here->first], here->second);
  }
  EXPECT_LT(here->second, kMaxNodeIdExclusive);
}

TEST(CachedNodeTest, EachThreadKeepsItsFirstAnswer) {
  NumaNodeId first = cached_node();
  EXPECT_LT(first, kMaxNodeIdExclusive);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(cached_node(), first);
  // A new thread asks again; on every node the answer is a valid node.
  NumaNodeId other = UINT32_MAX;
  std::thread([&other] {
    other = cached_node();
    for (int i = 0; i < 100; ++i) {
      if (cached_node() != other) other = UINT32_MAX - 1;
    }
  }).join();
  EXPECT_LT(other, kMaxNodeIdExclusive);
}

}  // namespace
}  // namespace barvik
