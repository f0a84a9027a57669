// The cache geometry: its reduction over cache records (minimum size per
// level, maximum line size, defaults field by field), detection on fake sysfs
// trees including a tree that makes the topology reader fail, and the
// process-wide cell under concurrent first use.
#include "sorn_ops/infrastructure/cache/geometry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using barvik::topology::cpu::detect::SysfsRoots;
using barvik::topology::cpu::topology::CpuTopology;
using barvik::topology::types::cpu::CacheLevel;
using sorn_ops::infrastructure::cache::CacheGeometry;
using sorn_ops::infrastructure::cache::cached_cache_geometry;

const CacheGeometry kDefaults{32768, 262144, 8388608, 64};

CacheLevel record(std::uint32_t level, std::uint64_t size, std::optional<std::uint64_t> line) {
  return CacheLevel{line, {0}, size, level};
}

// Runs first in this suite, so that the cell's first initialisation is the
// one raced here: every thread must see one and the same geometry.
TEST(CachedCacheGeometryTest, ConcurrentFirstCallersSeeOneValue) {
  constexpr int kThreads = 8;
  std::vector<CacheGeometry> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { seen[t] = cached_cache_geometry(); });
  for (auto& th : threads) th.join();
  for (const CacheGeometry& g : seen) {
    EXPECT_EQ(g, seen[0]);
    EXPECT_NE(g.l1_bytes, 0u);
    EXPECT_NE(g.l2_bytes, 0u);
    EXPECT_NE(g.l3_bytes, 0u);
    EXPECT_NE(g.line_bytes, 0u);
  }
  // The machine does not change under the test: a fresh detection agrees.
  EXPECT_EQ(cached_cache_geometry(), CacheGeometry::detect());
}

TEST(CacheGeometryTest, DefaultsAreTheFallbackSizes) { EXPECT_EQ(CacheGeometry{}, kDefaults); }

TEST(CacheGeometryTest, ReductionOverRecords) {
  struct Case {
    const char* name;
    std::vector<CacheLevel> records;
    CacheGeometry want;
  } cases[] = {
      {"no records", {}, kDefaults},
      {"l1 data and instruction take the minimum",
       {record(1, 49152, 64), record(1, 32768, 64)},
       {32768, 262144, 8388608, 64}},
      {"only level 2", {record(2, 1048576, std::nullopt)}, {32768, 1048576, 8388608, 64}},
      {"largest line size wins", {record(1, 65536, 64), record(3, 33554432, 128)}, {65536, 262144, 33554432, 128}},
      {"no line size anywhere", {record(1, 16384, std::nullopt), record(2, 524288, std::nullopt)},
       {16384, 524288, 8388608, 64}},
      {"size 0 keeps the default", {record(1, 0, 64), record(3, 0, 64)}, kDefaults},
      {"line size 0 is no line size", {record(2, 131072, 0)}, {32768, 131072, 8388608, 64}},
      {"level outside 1-3 still supplies a line", {record(4, 1 << 30, 256)}, {32768, 262144, 8388608, 256}},
      {"two sockets: smallest level 3", {record(3, 33554432, 64), record(3, 16777216, 64), record(3, 25165824, 64)},
       {32768, 262144, 16777216, 64}},
      {"first found size is lowered, never raised", {record(2, 262144, 64), record(2, 2097152, 64)},
       {32768, 262144, 8388608, 64}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CacheGeometry::from_caches(c.records), c.want) << c.name;
    CpuTopology topology = CpuTopology::single_node(1);
    topology.caches = c.records;
    EXPECT_EQ(CacheGeometry::from_topology(topology), c.want) << c.name;
  }
}

TEST(CacheGeometryTest, AbsentTopologyOrCacheListGivesDefaults) {
  EXPECT_EQ(CacheGeometry::from_topology(std::nullopt), kDefaults);
  CpuTopology topology = CpuTopology::single_node(4);
  topology.caches.reset();
  EXPECT_EQ(CacheGeometry::from_topology(topology), kDefaults);
}

// ---- detection on fake sysfs trees ------------------------------------------

class FakeSysfs {
 public:
  FakeSysfs() {
    root_ = fs::temp_directory_path() /
            ("sorn-ops-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "node");
    fs::create_directories(root_ / "cpu");
  }
  ~FakeSysfs() { fs::remove_all(root_); }
  FakeSysfs(const FakeSysfs&) = delete;

  FakeSysfs& file(const std::string& relative, const std::string& text) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
    return *this;
  }
  // One cache index of processor 0; an empty line leaves the file out.
  FakeSysfs& cache(int index, const std::string& level, const std::string& size, const std::string& type,
                   const std::string& line) {
    const std::string dir = "cpu/cpu0/cache/index" + std::to_string(index) + "/";
    file(dir + "level", level).file(dir + "size", size).file(dir + "type", type).file(dir + "shared_cpu_list", "0");
    if (!line.empty()) file(dir + "coherency_line_size", line);
    return *this;
  }
  SysfsRoots roots(std::uint64_t logical) const {
    return SysfsRoots{(root_ / "node").string() + "/", (root_ / "cpu").string(), logical};
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(CacheGeometryDetectTest, ReadsTheTree) {
  FakeSysfs sys;
  sys.file("node/node0/cpulist", "0")
      .cache(0, "1", "48K", "Data", "64")
      .cache(1, "2", "2048K", "Unified", "64")
      .cache(2, "3", "30M", "Unified", "128");
  EXPECT_EQ(CacheGeometry::detect(sys.roots(1)), (CacheGeometry{49152, 2097152, 31457280, 128}));
}

TEST(CacheGeometryDetectTest, TreeWithoutCachesGivesDefaults) {
  FakeSysfs sys;
  sys.file("node/node0/cpulist", "0").file("cpu/cpu0/online", "1");
  EXPECT_EQ(CacheGeometry::detect(sys.roots(1)), kDefaults);
}

// The topology reader gives up with a fatal internal error on this tree (a
// processor count beyond its limit). Cache sizes only steer performance, so
// detection answers the defaults instead of failing: a failure here would
// otherwise be stored in the process-wide cell and fail every later map.
TEST(CacheGeometryDetectTest, ReaderFailureGivesDefaults) {
  FakeSysfs sys;
  sys.file("node/node0/cpulist", "0").cache(0, "3", "64M", "Unified", "64");
  CacheGeometry detected;
  ASSERT_NO_THROW(detected = CacheGeometry::detect(sys.roots(40000)));
  EXPECT_EQ(detected, kDefaults);
  // And again: nothing is left poisoned.
  EXPECT_EQ(CacheGeometry::detect(sys.roots(40000)), kDefaults);
}

}  // namespace
