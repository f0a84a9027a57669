// Tests of Linux topology detection on fake sysfs trees built in a temporary
// directory, plus a sanity check against the real machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "barvik/topology/cpulist.hpp"
#include "barvik/topology/linux.hpp"
#include "sorn_base/fatal.hpp"

namespace barvik {
namespace {

namespace fs = std::filesystem;
namespace cache_linux = topology::cpu::cache::linux;
namespace core_linux = topology::cpu::core::linux;
namespace detect_linux = topology::cpu::detect::linux;
namespace efficiency_linux = topology::cpu::efficiency::linux;
using law::identity::kNoNode;
using law::identity::NumaNodeId;
using topology::cpu::detect::affinity_processors;
using topology::cpu::detect::available_parallelism;
using topology::cpu::detect::cgroup_cpu_limit;
using topology::cpu::detect::CgroupRoots;
using topology::cpu::detect::parse_cfs_quota;
using topology::cpu::detect::parse_cpu_max;
using topology::cpu::detect::SysfsRoots;
using topology::cpu::topology::CpuTopology;
using topology::cpu::topology::kNoNodeIndex;
using topology::types::cpu::CacheLevel;
using topology::types::cpu::CoreId;
using topology::types::cpu::NumaNode;

// A fake sysfs: files given by path relative to the tree, created on demand.
class FakeSysfs {
 public:
  // Process id plus counter keep apart trees of parallel test processes and of objects alive
  // together in one test. The removal clears what a past process with the same id may have left.
  // Both "node" and "cpu" start out present but empty, so a test of a missing directory has to
  // remove it itself.
  FakeSysfs() {
    root_ = fs::temp_directory_path() /
            ("barvik-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "node");
    fs::create_directories(root_ / "cpu");
  }
  ~FakeSysfs() { fs::remove_all(root_); }

  // Opening the stream truncates, so a second call for the same path replaces the text; several
  // tests change a tree this way between two detections. Returning the object lets calls be
  // chained.
  FakeSysfs& file(const std::string& relative, const std::string& text) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return *this;
  }
  FakeSysfs& dir(const std::string& relative) {
    fs::create_directories(root_ / relative);
    return *this;
  }
  // The node root carries a trailing slash and the processor root does not. The last value fixes
  // the logical processor count, so results do not depend on the machine running the tests.
  SysfsRoots roots(std::uint64_t logical) const {
    return SysfsRoots{(root_ / "node").string() + "/", (root_ / "cpu").string(), logical};
  }
  std::string cpu_root() const { return (root_ / "cpu").string(); }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }
  void remove(const std::string& relative) { fs::remove_all(root_ / relative); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// One cache index directory: level, size, type, shared list, line size;
// empty strings leave the file out.
void add_cache(FakeSysfs& sys, int cpu, int index, const std::string& level, const std::string& size,
               const std::string& type, const std::string& shared, const std::string& line) {
  std::string dir = "cpu/cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index) + "/";
  // Created up front so that the index directory exists even when all its files are left out.
  sys.dir(dir);
  const std::pair<const char*, const std::string*> files[] = {
      {"level", &level}, {"size", &size}, {"type", &type}, {"shared_cpu_list", &shared},
      {"coherency_line_size", &line}};
  for (const auto& [name, text] : files) {
    if (!text->empty()) sys.file(dir + name, *text + "\n");
  }
}

TEST(DetectNodesTest, WithoutNodeDirectoryFallsBackToOneNode) {
  FakeSysfs sys;
  // The constructor made this directory, so without the removal the test would cover an empty node
  // directory instead.
  sys.remove("node");
  CpuTopology t = *detect_linux::detect(sys.roots(6));
  EXPECT_EQ(t, CpuTopology::single_node(6));
}

TEST(DetectNodesTest, TwoNodesFillTheTables) {
  FakeSysfs sys;
  sys.file("node/node0/cpulist", "0-3\n").file("node/node0/distance", "10 21\n");
  sys.file("node/node1/cpulist", "4-7\n").file("node/node1/distance", "21 10\n");
  // None of these may become a third node: "node", "nodeX" and "node-1" lack a plain decimal
  // number, "node1024" has a number that is too large, and "possible" lacks the prefix.
  sys.dir("node/node").dir("node/nodeX").dir("node/node-1").dir("node/node1024").file("node/possible", "0-1\n");
  CpuTopology t = *detect_linux::detect(sys.roots(8));
  ASSERT_EQ(t.nodes.size(), 2u);
  EXPECT_EQ(t.nodes[1].processors, (std::vector<std::uint32_t>{4, 5, 6, 7}));
  EXPECT_EQ(t.nodes[0].distances, (std::vector<std::uint32_t>{10, 21}));
  EXPECT_EQ(t.processor_nodes, (std::vector<NumaNodeId>{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(t.node_indices, (std::vector<std::uint64_t>{0, 1}));
  // With two nodes a row holds one id: node 0's neighbour is 1, then node 1's neighbour is 0.
  EXPECT_EQ(t.adjacent_nodes, (std::vector<NumaNodeId>{1, 0}));
  EXPECT_EQ(t.logical_processors, 8u);
}

TEST(DetectNodesTest, MemoryOnlyNodeAndProcessorsBeyondTheCount) {
  FakeSysfs sys;
  // Node 1's list is a bare newline, which is a valid node without processors. Node 0 lists
  // processor 40 although the count given is 8.
  sys.file("node/node0/cpulist", "0-7,40\n").file("node/node1/cpulist", "\n");
  CpuTopology t = *detect_linux::detect(sys.roots(8));
  ASSERT_EQ(t.nodes.size(), 2u);
  EXPECT_TRUE(t.nodes[1].processors.empty());
  // The table reaches to the highest listed id, 40, and so has 41 entries. Processors 8 to 39
  // belong to no node, while the logical count stays 8.
  ASSERT_EQ(t.processor_nodes.size(), 41u);
  for (std::size_t p = 0; p < 41; ++p) {
    NumaNodeId expected = p < 8 || p == 40 ? 0 : kNoNode;
    EXPECT_EQ(t.processor_nodes[p], expected) << "processor " << p;
  }
  EXPECT_EQ(t.logical_processors, 8u);
}

TEST(DetectNodesTest, MissingDistanceFilesGetDefaultRows) {
  FakeSysfs sys;
  for (int n = 0; n < 3; ++n) sys.file("node/node" + std::to_string(n) + "/cpulist", std::to_string(n));
  // Words that are no number are skipped and a leading plus is accepted, so this row reads as 10,
  // 30, 40. It is kept as read, even though position 2, the node itself, then holds 40.
  sys.file("node/node2/distance", "10 x 30 +40\n");
  CpuTopology t = *detect_linux::detect(sys.roots(3));
  // A default row has 10 at the node's own position and 20 elsewhere.
  EXPECT_EQ(t.nodes[0].distances, (std::vector<std::uint32_t>{10, 20, 20}));
  EXPECT_EQ(t.nodes[1].distances, (std::vector<std::uint32_t>{20, 10, 20}));
  EXPECT_EQ(t.nodes[2].distances, (std::vector<std::uint32_t>{10, 30, 40}));
}

TEST(DetectNodesTest, NodeDirectoryWithoutNodesFallsBackToOneNode) {
  FakeSysfs sys;
  // The directory exists and has entries, but none is "node" with a number, so the result must
  // equal that of a missing directory.
  sys.file("node/possible", "0\n").file("node/online", "0\n").dir("node/node").dir("node/nodeA");
  EXPECT_EQ(*detect_linux::detect(sys.roots(5)), CpuTopology::single_node(5));
  // A fixed count of 0 counts as one processor, like a failed query.
  EXPECT_EQ(*detect_linux::detect(sys.roots(0)), CpuTopology::single_node(1));
}

TEST(DetectNodesTest, NodeIdGapsSharedProcessorsAndDistanceRows) {
  FakeSysfs sys;
  // Linux writes one distance per present node, so with ids 0, 1 and 3 the
  // rows are read by position. Processor 3 is listed by nodes 1 and 3.
  sys.file("node/node0/cpulist", "0-1\n").file("node/node0/distance", "10 20 30\n");
  sys.file("node/node1/cpulist", "2,3\n").file("node/node1/distance", "20 10 15\n");
  sys.file("node/node3/cpulist", "3-4\n").file("node/node3/distance", "30 15 10\n");
  CpuTopology t = *detect_linux::detect(sys.roots(5));
  ASSERT_EQ(t.nodes.size(), 3u);
  // The initializer order is processors, distances, id. Node 3 sits at position 2 because ids 2
  // and 3 do not both exist.
  EXPECT_EQ(t.nodes[2], (NumaNode{{3, 4}, {30, 15, 10}, 3}));
  // Processor 3 goes to node 3: when two nodes list a processor, the later one wins.
  EXPECT_EQ(t.processor_nodes, (std::vector<NumaNodeId>{0, 0, 1, 3, 3}));
  EXPECT_EQ(t.node_indices, (std::vector<std::uint64_t>{0, 1, kNoNodeIndex, 2}));
  // Row by row: node 0 sees 1 at 20 and 3 at 30, node 1 sees 3 at 15 and 0 at 20, node 3 sees 1 at
  // 15 and 0 at 30. The largest id, 3, is not below the row length of 3, which is what selects
  // reading by position.
  EXPECT_EQ(t.adjacent_nodes, (std::vector<NumaNodeId>{1, 3, 3, 0, 1, 0}));
  EXPECT_EQ(t.processor_node_pairs(),
            (std::vector<std::pair<std::uint32_t, NumaNodeId>>{{0, 0}, {1, 0}, {2, 1}, {3, 3}, {4, 3}}));
}

TEST(DetectNodesTest, OfflineProcessorLeavesGaps) {
  // Processor 2 is offline: no node lists it and its directory has neither
  // caches nor a topology directory.
  FakeSysfs sys;
  sys.file("node/node0/cpulist", "0-1,3\n").file("node/node0/distance", "10\n");
  sys.dir("cpu/cpu2");
  for (int cpu : {0, 1, 3}) {
    add_cache(sys, cpu, 0, "1", "32K", "Data", std::to_string(cpu), "64");
    sys.file("cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list", std::to_string(cpu));
  }
  // The count is the three processors online, one less than the table length, since the highest id
  // is also 3. Code must not use the count as a bound for processor ids.
  CpuTopology t = *detect_linux::detect(sys.roots(3));
  EXPECT_EQ(t.processor_nodes, (std::vector<NumaNodeId>{0, 0, kNoNode, 0}));
  EXPECT_EQ(t.logical_processors, 3u);
  ASSERT_TRUE(t.caches);
  ASSERT_EQ(t.caches->size(), 3u);
  // Processor 2 contributes no entry, so position 2 in the cache list belongs to processor 3;
  // positions there are not processor ids.
  EXPECT_EQ((*t.caches)[2].shared_processors, std::vector<std::uint32_t>{3});
  EXPECT_FALSE(t.core_ids);  // cpu2's sibling list is missing
  EXPECT_FALSE(t.efficiency_classes);
}

TEST(DetectNodesTest, UnreadableFilesCountAsMissing) {
  // A directory where a file should be opens but cannot be read.
  FakeSysfs sys;
  sys.dir("node/node0/cpulist").file("node/node0/distance", "10 20\n");
  sys.file("node/node1/cpulist", "0-1\n").dir("node/node1/distance");
  // The empty type makes add_cache leave that file out, which frees the name for the directory
  // created next.
  add_cache(sys, 0, 0, "2", "1M", "", "0", "64");
  sys.dir("cpu/cpu0/cache/index0/type");
  CpuTopology t = *detect_linux::detect(sys.roots(2));
  // An unreadable cpulist leaves a node without processors but does not drop the node, and its
  // readable distance row is still used.
  EXPECT_EQ(t.nodes[0], (NumaNode{{}, {10, 20}, 0}));
  // Node 1's distance entry is a directory, so it gets the default row: 20 to node 0 and 10 to
  // itself.
  EXPECT_EQ(t.nodes[1], (NumaNode{{0, 1}, {20, 10}, 1}));
  EXPECT_EQ(t.processor_nodes, (std::vector<NumaNodeId>{1, 1}));
  // An unreadable type file keeps the index.
  ASSERT_TRUE(t.caches);
  // The initializer order is line size, sharing processors, size in bytes, level; 1M is 1048576
  // bytes.
  EXPECT_EQ(*t.caches, (std::vector<CacheLevel>{CacheLevel{64, {0}, 1048576, 2}}));
}

TEST(DetectNodesTest, WithoutProcessorDirectoryTheOptionalPartsAreAbsent) {
  FakeSysfs sys;
  sys.file("node/node0/cpulist", "0-3\n");
  sys.remove("cpu");
  CpuTopology t = *detect_linux::detect(sys.roots(4));
  // Nodes are detected without the processor directory. No distance file was written, so the lone
  // node gets the default row {10}.
  EXPECT_EQ(t.nodes[0], (NumaNode{{0, 1, 2, 3}, {10}, 0}));
  // The three optionals are tested together, so a single one being present fails the check.
  EXPECT_FALSE(t.caches || t.efficiency_classes || t.core_ids);
}

TEST(DetectNodesTest, HybridMachineGetsClassesAndCores) {
  // Four performance cores with two threads each (0-7, siblings p and p^1)
  // and four efficiency cores (8-11).
  FakeSysfs sys;
  sys.file("node/node0/cpulist", "0-11\n");
  sys.file("cpu/types/intel_core/cpulist", "0-7\n").file("cpu/types/intel_atom/cpulist", "8-11\n");
  for (int p = 0; p < 12; ++p) {
    // Clearing and setting the lowest bit gives the pair: for p = 5 the list is "4-5". From 8 on,
    // a processor lists itself alone.
    std::string list = p < 8 ? std::to_string(p & ~1) + "-" + std::to_string(p | 1) : std::to_string(p);
    sys.file("cpu/cpu" + std::to_string(p) + "/topology/thread_siblings_list", list + "\n");
  }
  CpuTopology t = *detect_linux::detect(sys.roots(12));
  // Processors of the intel_core list get class 1 and those of intel_atom class 0, so a higher
  // class means a faster core.
  EXPECT_EQ(t.efficiency_classes, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  // Core ids are numbered without gaps in order of the lowest sibling, so the pair 0-1 is core 0
  // and processor 8, the first after four pairs, is core 4.
  EXPECT_EQ(t.core_ids, (std::vector<CoreId>{0, 0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7}));
}

TEST(DetectNodesTest, AFatalDetectionLeavesLaterOnesIntact) {
  FakeSysfs broken;
  // "node1" and "node01" both parse to 1, which build_node_to_index rejects as a duplicate. The
  // error arrives as an exception here, so the test can go on and run a second detection in the
  // same process.
  broken.file("node/node1/cpulist", "0").file("node/node01/cpulist", "1");
  EXPECT_THROW(detect_linux::detect(broken.roots(2)), sorn_base::FatalError);
  FakeSysfs good;
  good.file("node/node0/cpulist", "0-1").file("node/node1/cpulist", "2-3");
  CpuTopology t = *detect_linux::detect(good.roots(4));
  EXPECT_EQ(t.processor_nodes, (std::vector<NumaNodeId>{0, 0, 1, 1}));
  EXPECT_EQ(t.nodes[1].distances, (std::vector<std::uint32_t>{20, 10}));
}

TEST(DetectNodesTest, DuplicateNodeNumbersAndHugeCountsAreFatal) {
  // An empty extra_node adds no directory, so the second case fails on its count alone. Messages
  // are compared in full: the duplicate text is put together in build_node_to_index, and a change
  // of wording there has to be repeated here.
  struct Case {
    std::string extra_node;
    std::uint64_t logical;
    std::string message;
  } cases[] = {
      {"node01", 2, "invariant check failed: duplicate NUMA node ID 1 found in topology"},
      {"", 40000, "invariant check failed: processor count 40000 exceeds maximum limit of 32768"},
  };
  for (const Case& c : cases) {
    FakeSysfs sys;
    sys.file("node/node0/cpulist", "0").file("node/node1/cpulist", "1");
    if (!c.extra_node.empty()) sys.file("node/" + c.extra_node + "/cpulist", "1");
    try {
      detect_linux::detect(sys.roots(c.logical));
      // Reached when detect returns normally; without it a detection that stopped failing would
      // pass unnoticed.
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const sorn_base::FatalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(DetectCachesTest, KeepsDataAndUnifiedCachesOnce) {
  FakeSysfs sys;
  // Sixteen processors write 64 index directories. The instruction caches are dropped and the
  // sixteen descriptions of the level 3 cache, all naming 0-15, collapse into one, which leaves 16
  // + 16 + 1 = 33.
  for (int cpu = 0; cpu < 16; ++cpu) {
    std::string self = std::to_string(cpu);
    add_cache(sys, cpu, 0, "1", "48K", "Data", self, "64");
    add_cache(sys, cpu, 1, "1", "32K", "Instruction", self, "64");
    add_cache(sys, cpu, 2, "2", "2048K", "Unified", self, "64");
    add_cache(sys, cpu, 3, "3", "30M", "Unified", "0-15", "64");
  }
  // These share the "cpu" prefix with the processor directories but have no number, and must not
  // be taken for processors.
  sys.dir("cpu/cpufreq").dir("cpu/cpuidle");
  auto caches = cache_linux::detect(sys.cpu_root());
  ASSERT_TRUE(caches);
  ASSERT_EQ(caches->size(), 33u);  // 16 L1d, 16 L2, one shared L3
  // Entries follow processor order and, within a processor, index order, so processor 0's three
  // caches come first. 48K is 48 * 1024 = 49152 bytes.
  EXPECT_EQ((*caches)[0], (CacheLevel{64, {0}, 49152, 1}));
  EXPECT_EQ((*caches)[1], (CacheLevel{64, {0}, 2097152, 2}));
  EXPECT_EQ((*caches)[2], (CacheLevel{64, std::vector<std::uint32_t>(
                                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
                                      31457280, 3}));
  int level3 = 0;
  for (const CacheLevel& c : *caches) level3 += c.level == 3;
  EXPECT_EQ(level3, 1);
}

// One index directory and what detection makes of it. An empty expected value means the whole
// result is absent: the tree holds this index alone, and with it rejected no list is returned.
struct CacheIndexCase {
  std::string level, size, type, shared, line;
  std::optional<CacheLevel> expected;
};

TEST(DetectCachesTest, EachIndexFileRule) {
  // Rejected are a size of zero, an unknown size suffix, level 4, and a sharing list that is
  // missing or malformed. Accepted are suffixes in either case, a size without suffix as bytes,
  // spaces around the parts of a size, and a type in any case. A line size that is missing or 0
  // becomes nullopt and does not cost the entry.
  const CacheIndexCase cases[] = {
      {"2", "1024K", "Unified", "0", "64", CacheLevel{64, {0}, 1048576, 2}},
      {"2", "0K", "Unified", "0", "64", std::nullopt},
      {"2", "32X", "Unified", "0", "64", std::nullopt},
      {"2", "1g", "", "0", "64", CacheLevel{64, {0}, 1073741824, 2}},   // missing type keeps the index
      {"1", "32768", "data", "0-1", "", CacheLevel{std::nullopt, {0, 1}, 32768, 1}},  // no line size
      {"4", "1M", "Unified", "0", "64", std::nullopt},
      {"3", "1M", "Unified", "", "64", std::nullopt},
      {"3", "1M", "Unified", "x", "64", std::nullopt},
      {"3", " 8 M ", "UNIFIED", "0", "0", CacheLevel{std::nullopt, {0}, 8388608, 3}},
  };
  for (const CacheIndexCase& c : cases) {
    FakeSysfs sys;
    add_cache(sys, 0, 0, c.level, c.size, c.type, c.shared, c.line);
    auto caches = cache_linux::detect(sys.cpu_root());
    if (c.expected) {
      ASSERT_TRUE(caches) << "size " << c.size;
      EXPECT_EQ(*caches, std::vector<CacheLevel>{*c.expected}) << "size " << c.size;
    } else {
      EXPECT_FALSE(caches) << "size " << c.size << " level " << c.level;
    }
  }
}

TEST(DetectEfficiencyTest, TypeListsThenCapacities) {
  FakeSysfs sys;
  sys.file("cpu/types/intel_atom/cpulist", "0-7\n").file("cpu/types/intel_core/cpulist", "8-15\n");
  // The capacities disagree with the type lists on purpose: the lists put processors 0 and 1 in
  // class 0, the capacities in class 1. The result therefore shows which source was used.
  for (int p = 0; p < 4; ++p) sys.file("cpu/cpu" + std::to_string(p) + "/cpu_capacity", p < 2 ? "1024" : "512");
  std::vector<std::uint8_t> hybrid(16, 0);
  std::fill(hybrid.begin() + 8, hybrid.end(), 1);
  EXPECT_EQ(efficiency_linux::detect(sys.cpu_root(), 16), hybrid);
  // Limited to 4 processors the type lists name processors beyond the count.
  EXPECT_EQ(efficiency_linux::detect(sys.cpu_root(), 4), (std::vector<std::uint8_t>{1, 1, 0, 0}));
  // One capacity file missing: no classes.
  EXPECT_FALSE(efficiency_linux::detect(sys.cpu_root(), 5));
}

TEST(DetectEfficiencyTest, InconsistentTypeListsFallBackToCapacities) {
  struct Case {
    std::string atom, core;
  } cases[] = {
      {"0-3\n", "3-7\n"},    // processor 3 in both lists
      {"0-3,3\n", "4-7\n"},  // processor 3 twice in one list
      {"0-2\n", "4-7\n"},    // processor 3 in neither
  };
  for (const Case& c : cases) {
    FakeSysfs sys;
    sys.file("cpu/types/intel_atom/cpulist", c.atom).file("cpu/types/intel_core/cpulist", c.core);
    // No capacity file exists yet, so an absent result proves that the lists themselves were
    // refused. The same tree gets capacities next, and the classes must then come from them.
    EXPECT_FALSE(efficiency_linux::detect(sys.cpu_root(), 8)) << c.atom << c.core;
    for (int p = 0; p < 8; ++p) sys.file("cpu/cpu" + std::to_string(p) + "/cpu_capacity", p < 4 ? "400\n" : "1024\n");
    // Classes are ranks and not raw values: 400 becomes 0 and 1024 becomes 1.
    EXPECT_EQ(efficiency_linux::detect(sys.cpu_root(), 8), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 1, 1}))
        << c.atom << c.core;
  }
}

TEST(DetectEfficiencyTest, OneTypeListGivesClassZero) {
  FakeSysfs sys;
  sys.file("cpu/types/intel_core/cpulist", "0-3\n");
  // With no second type to compare with, intel_core gets 0 here, although it gets 1 next to
  // intel_atom.
  EXPECT_EQ(efficiency_linux::detect(sys.cpu_root(), 4), std::vector<std::uint8_t>(4, 0));
}

TEST(DetectCoresTest, SiblingsGroupIntoCores) {
  FakeSysfs sys;
  for (int p = 0; p < 16; ++p) {
    // Processors 3 and 11 both write "3,11", so siblings lie 8 apart and the expected core id is p
    // % 8.
    std::string list = std::to_string(p % 8) + "," + std::to_string(p % 8 + 8);
    sys.file("cpu/cpu" + std::to_string(p) + "/topology/thread_siblings_list", list);
  }
  auto cores = core_linux::detect(sys.cpu_root(), 16);
  ASSERT_TRUE(cores);
  for (std::uint32_t p = 0; p < 16; ++p) EXPECT_EQ((*cores)[p], p % 8);
  // A list of processor 3 that does not name 3 makes the table unusable.
  sys.file("cpu/cpu3/topology/thread_siblings_list", "11");
  EXPECT_FALSE(core_linux::detect(sys.cpu_root(), 16));
  // A missing file too.
  EXPECT_FALSE(core_linux::detect(sys.cpu_root(), 17));
}

// A CPU quota counts the processors it keeps busy, rounded up: 1.5 CPUs'
// worth of time is two processors, a sliver of one is one; "max" and -1 are
// no limit, and malformed files are ignored rather than read as a limit.
TEST(CgroupQuotaTest, QuotaFilesGiveWholeProcessorsRoundedUp) {
  // The first number is the quota and the second the period. 800001 / 100000 is just over 8 and
  // gives 9, while 1000 / 100000 gives 1. A period of zero or a missing one gives no limit.
  const std::pair<const char*, std::optional<std::uint64_t>> v2[] = {
      {"max 100000\n", std::nullopt},    {"200000 100000\n", 2},  {"150000 100000", 2},
      {"100000 100000\n", 1},            {"1000 100000\n", 1},    {"50000 100000\n", 1},
      {"800001 100000\n", 9},            {"  400000\t100000 \n", 4},
      {"100000 0\n", std::nullopt},      {"100000\n", std::nullopt}, {"", std::nullopt},
      {"-1 100000\n", std::nullopt},     {"abc 100000\n", std::nullopt}};
  for (const auto& [text, cpus] : v2) EXPECT_EQ(parse_cpu_max(text), cpus) << "cpu.max \"" << text << '"';
  // Here quota and period come from two separate files, hence the two arguments.
  const std::tuple<const char*, const char*, std::optional<std::uint64_t>> v1[] = {
      {"-1\n", "100000\n", std::nullopt}, {"300000\n", "100000\n", 3}, {"250000\n", "100000\n", 3},
      {"20000\n", "100000\n", 1},         {"100000\n", "0\n", std::nullopt}, {"", "100000\n", std::nullopt}};
  for (const auto& [quota, period, cpus] : v1) {
    EXPECT_EQ(parse_cfs_quota(quota, period), cpus) << "quota \"" << quota << "\" period \"" << period << '"';
  }
}

// The quota is found through /proc/self/cgroup: in v2 the tightest limit of
// the group and its ancestors, in v1 the cpu controller's group or, when the
// group's files are absent, its hierarchy's root.
TEST(CgroupQuotaTest, LimitOfTheProcessGroupAndItsAncestors) {
  FakeSysfs sys;
  const auto roots = [&] { return CgroupRoots{sys.path("self-cgroup"), sys.path("fs")}; };
  // Without a group file there is no limit, which is not an error.
  EXPECT_FALSE(cgroup_cpu_limit(CgroupRoots{sys.path("missing"), sys.path("fs")}));
  sys.file("self-cgroup", "0::/app/worker\n");
  // The group is known by now, but no cpu.max exists on its path.
  EXPECT_FALSE(cgroup_cpu_limit(roots()));
  sys.file("fs/app/worker/cpu.max", "max 100000\n");
  sys.file("fs/app/cpu.max", "350000 100000\n");
  // The group itself says "max", so the parent's 3.5 processors decide, rounded up to 4.
  EXPECT_EQ(cgroup_cpu_limit(roots()), 4u);
  sys.file("fs/app/worker/cpu.max", "120000 100000\n");
  // The group's own 1.2 processors round up to 2, tighter than the parent's 4.
  EXPECT_EQ(cgroup_cpu_limit(roots()), 2u);
  sys.file("fs/cpu.max", "50000 100000\n");
  // The root's half processor gives 1. The limits tighten step by step at different depths, so a
  // walk that stopped at the first limit found would fail here.
  EXPECT_EQ(cgroup_cpu_limit(roots()), 1u);

  FakeSysfs v1;
  const auto v1_roots = [&] { return CgroupRoots{v1.path("self-cgroup"), v1.path("fs")}; };
  // The memory line comes first and must be passed over. The controller field "cpu,cpuacct" is
  // also the name of the hierarchy's directory.
  v1.file("self-cgroup", "4:memory:/x\n3:cpu,cpuacct:/job\n");
  EXPECT_FALSE(cgroup_cpu_limit(v1_roots()));
  v1.file("fs/cpu,cpuacct/cpu.cfs_quota_us", "250000\n").file("fs/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  // The job directory does not exist yet, so the root's 2.5 processors apply, rounded up to 3.
  EXPECT_EQ(cgroup_cpu_limit(v1_roots()), 3u);
  v1.file("fs/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n").file("fs/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  // The group now has files of its own, and their -1 means no limit. The root's quota is still in
  // place but must no longer be consulted.
  EXPECT_FALSE(cgroup_cpu_limit(v1_roots()));
}

// The affinity mask read back is the one set, processor by processor.
TEST(RealMachineTest, AffinityProcessorsAreTheMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t p = 0; p < CPU_SETSIZE; ++p) {
    if (CPU_ISSET(p, &mask)) expected.push_back(p);
  }
  EXPECT_EQ(affinity_processors(), expected);
  // A process id of 0 changes the mask of the calling thread, so the narrowing is done in a thread
  // of its own and ends with it; done here, it would distort the tests that follow. The processor
  // chosen comes from the current mask and is therefore one this thread may use.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(expected.back(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(affinity_processors(), std::vector<std::uint32_t>{expected.back()});
  }).join();
}

TEST(RealMachineTest, TopologyMatchesTheOperatingSystem) {
  auto t = detect_linux::detect();
  ASSERT_TRUE(t);
  auto parallelism = available_parallelism();
  ASSERT_TRUE(parallelism);
  EXPECT_EQ(t->logical_processors, *parallelism);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  // An upper bound and not an equality: the reported count may be smaller than the number of
  // processors in the mask.
  EXPECT_LE(t->logical_processors, static_cast<std::uint64_t>(CPU_COUNT(&mask)));
  // The table is indexed by processor id, so offline processors can make it longer than the count.
  EXPECT_GE(t->processor_nodes.size(), t->logical_processors);
  for (std::size_t i = 0; i < t->nodes.size(); ++i) EXPECT_EQ(t->node_indices[t->nodes[i].id], i);

  // The nodes are exactly the "node<digits>" entries of the node directory,
  // and every processor the process may use belongs to one of them.
  std::vector<NumaNodeId> listed;
  std::error_code ec;
  // With the error code overload a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator("/sys/devices/system/node", ec)) {
    std::string name = entry.path().filename().string();
    // The length test excludes a bare "node", and rfind at position 0 acts as a prefix test.
    if (name.size() > 4 && name.rfind("node", 0) == 0 &&
        name.find_first_not_of("0123456789", 4) == std::string::npos) {
      listed.push_back(static_cast<NumaNodeId>(std::stoul(name.substr(4))));
    }
  }
  // Directory order is unspecified, whereas detected nodes are expected in ascending id.
  std::sort(listed.begin(), listed.end());
  // Matches the single-node fallback, whose node has id 0.
  if (listed.empty()) listed.push_back(0);
  std::vector<NumaNodeId> detected;
  for (const NumaNode& n : t->nodes) detected.push_back(n.id);
  EXPECT_EQ(detected, listed);
  // Skipped without a node directory: the fallback numbers processors from 0 up to the count, and
  // those need not be the ones in the mask.
  if (!ec) {
    // CPU_ISSET is limited to CPU_SETSIZE and the table has its own length, so both bounds are
    // needed.
    for (std::size_t p = 0; p < CPU_SETSIZE && p < t->processor_nodes.size(); ++p) {
      if (CPU_ISSET(p, &mask)) {
        EXPECT_NE(t->processor_nodes[p], kNoNode) << "processor " << p;
      }
    }
  }

  // Each data or unified cache of processor 0 is in the list.
  for (int index = 0; index < 64; ++index) {
    std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::ifstream level_file(dir + "level"), type_file(dir + "type"), shared_file(dir + "shared_cpu_list");
    unsigned level = 0;
    std::string type, shared;
    // An index that does not exist fails at the first read and is skipped, so a gap in the
    // numbering does not end the search.
    if (!(level_file >> level) || !(type_file >> type) || !std::getline(shared_file, shared)) continue;
    // Repeats the detector's own rules, since instruction caches and levels above 3 are not
    // reported.
    if (level > 3 || (type != "Data" && type != "Unified")) continue;
    // Placed after the filters so that a machine exposing no such cache still passes.
    ASSERT_TRUE(t->caches);
    const auto sharers = topology::cpu::cpulist::parse_cpu_list(shared);
    // Level and sharing processors are enough to find the entry; size and line size are not
    // compared.
    bool found = std::any_of(t->caches->begin(), t->caches->end(), [&](const CacheLevel& c) {
      return c.level == level && c.shared_processors == sharers;
    });
    EXPECT_TRUE(found) << "cache index" << index << " of cpu0";
  }
}

}  // namespace
}  // namespace barvik
