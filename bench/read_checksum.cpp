// What the index's checksums cost the work they guard, on one corpus in one run.
//  - Queries (term, AND, phrase; p50/p99): each search preceded by the check of changed files, as
//    the program's searches are, against the same search without it. The two sides alternate
//    query by query, round after round, so a shared machine's load meets both alike; the figure
//    is the median over rounds of each round's ratio. The check alone is timed in a tight loop.
//  - Indexing: every byte written is summed for its footer and every new segment file is summed
//    again when the reader opens it after a commit. That cost cannot be switched off, so it is
//    measured as a share of the instructions: run `--index-only` under
//    `valgrind --tool=callgrind` (bench/read_checksum_cost.sh does it and prints the share).
//  - No file the engine writes and then maps is ever taken for changed (a false damage): counted.
// Timed end-to-end run, not a micro-benchmark.
// Usage: bench_read_checksum CORPUS_DIR [MAX_FILES] [--rounds N] [--index-only]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "checksum_bench.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/index/index.h"

using namespace lumbra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(double(v.size()) * q))];
}
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

struct Built {
  index::Index index;
  std::shared_ptr<index::IndexReader> reader;
  Field body;
  double docs_per_s = 0;
  std::size_t false_changes = 0;  // files of the engine's own taken for changed
};

// A commit every 500 documents and a reload after each, as the program's batches and actor do.
Built build(const std::vector<std::string>& texts, const fs::path& dir) {
  auto [index, f] = checksum_bench::new_body_index(dir);
  auto reader = index.reader().value();
  Built out{index, reader, f};
  auto check = [&] {
    if (auto v = index.directory().verify_changed_files(); !v.ok()) {
      ++out.false_changes;
      std::fprintf(stderr, "taken for changed: %s\n", v.error().debug().c_str());
    }
  };
  const auto t0 = Clock::now();
  {
    auto w = index.writer(100'000'000).value();
    std::size_t n = 0;
    for (const auto& t : texts) {
      if (!w->add_document({{f, OwnedValue(t)}}).ok()) std::abort();
      if (++n % 500 == 0) {
        if (!w->commit().ok() || !reader->reload().ok()) std::abort();
        check();
      }
    }
    if (!w->commit().ok()) std::abort();
    w->wait_merging_threads();
  }
  if (!reader->reload().ok()) std::abort();
  out.docs_per_s = double(texts.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
  check();
  return out;
}

void queries(Built& built, int rounds) {
  auto cases = checksum_bench::query_kinds(built.body);
  const auto top10 = collector::TopDocs::with_limit(10).value();
  const ManagedDirectory& dir = built.index.directory();

  // The check alone: what each search pays before it reads.
  std::vector<double> per_check;
  for (int r = 0; r < 21; ++r) {
    constexpr int kChecks = 20000;
    const auto t = Clock::now();
    for (int i = 0; i < kChecks; ++i)
      if (!dir.verify_changed_files().ok()) std::abort();
    per_check.push_back(us_since(t) * 1000.0 / kChecks);
  }
  std::printf("the check of changed files alone: %.0f ns per search (median of 21 x 20,000)\n", at(per_check, 0.5));

  std::printf("| query | p50 without (us) | p50 with (us) | p50 ratio, median of rounds | p99 without | p99 with | "
              "p99 ratio, median of rounds |\n|---|---|---|---|---|---|---|\n");
  for (auto& [kind, q] : cases) {
    std::vector<double> all_off, all_on, p50_ratio, p99_ratio;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> off, on;
      for (int i = 0; i < 2000; ++i) {
        // Which side goes first alternates, so that neither always meets the warmer cache.
        for (int side = 0; side < 2; ++side) {
          const bool checked = (side == 0) == (i % 2 == 0);
          const auto t = Clock::now();
          if (checked && !dir.verify_changed_files().ok()) std::abort();
          (void)built.reader->searcher()->search(*q, top10).value();
          (checked ? on : off).push_back(us_since(t));
        }
      }
      p50_ratio.push_back(at(on, 0.5) / at(off, 0.5));
      p99_ratio.push_back(at(on, 0.99) / at(off, 0.99));
      all_off.insert(all_off.end(), off.begin(), off.end());
      all_on.insert(all_on.end(), on.begin(), on.end());
    }
    std::printf("| %s | %.1f | %.1f | %+.2f %% | %.1f | %.1f | %+.2f %% |\n", kind, at(all_off, 0.5), at(all_on, 0.5),
                100 * (at(p50_ratio, 0.5) - 1), at(all_off, 0.99), at(all_on, 0.99), 100 * (at(p99_ratio, 0.5) - 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MAX_FILES] [--rounds N] [--index-only]\n", argv[0]);
    return 2;
  }
  std::size_t max_files = 20000;
  int rounds = 15;
  bool index_only = false;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--index-only")) index_only = true;
    else max_files = std::stoul(argv[i]);
  }
  const auto texts = checksum_bench::load_corpus(argv[1], max_files);
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::printf("corpus: %zu files, %.1f MB\n", texts.size(), double(bytes) / 1e6);
  const fs::path dir = fs::temp_directory_path() / ("read-checksum-bench-" + std::to_string(::getpid()));
  Built built = build(texts, dir);
  std::printf("indexing: %.0f docs/s; engine files taken for changed: %zu\n", built.docs_per_s, built.false_changes);
  if (!index_only) queries(built, rounds);
  fs::remove_all(dir);
  return built.false_changes == 0 ? 0 : 1;
}
