// What finding a name search's hits in the name table costs: a table of FILES active files (ids
// 1..FILES*5/4 with every fifth left out, a hundred files to a folder), and HITS random ids of
// that range visited as a search does, in four ranges by ascending id.
// Usage: bench_name_table [--benchmark_*] (FILES 800000, HITS 9400)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "database/name_table.h"

namespace database = tessaro_lib::database;

namespace {

constexpr std::uint32_t kFiles = 800'000, kHits = 9'400, kRanges = 4;

std::shared_ptr<const database::NameSnapshot> table() {
  database::NameSnapshot::Builder b;
  std::uint32_t id = 0;
  for (std::uint32_t n = 0; n < kFiles; ++n) {
    if (++id % 5 == 0) ++id;
    const std::string name = "Word" + std::to_string(n) + ".txt";
    b.add(id, name, "/home/u/Folder" + std::to_string(n / 100) + "/" + name);
  }
  return b.finish();
}

void VisitHits(benchmark::State& state) {
  static const auto t = table();
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> any(1, kFiles * 5 / 4);
  std::vector<std::vector<std::uint32_t>> ranges(kRanges);
  std::vector<std::uint32_t> ids(kHits);
  for (auto& i : ids) i = any(rng);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) ranges[i * kRanges / ids.size()].push_back(ids[i]);
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& r : ranges)
      t->visit(r, [&](std::uint32_t, std::string_view name, std::string_view head, bool) {
        found += name.size() + head.size();
      });
    benchmark::DoNotOptimize(found);
  }
  state.counters["table_bytes"] = static_cast<double>(t->bytes());
  state.counters["hits"] = static_cast<double>(ids.size());
}
BENCHMARK(VisitHits)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
