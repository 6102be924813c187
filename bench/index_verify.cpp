// What the check of an open index's files costs the work it runs beside: indexing throughput and
// query latency (term, AND, phrase; p50/p99) on the same corpus in one run, without the check and
// with it running back to back (the program runs one pass a minute: this is the upper bound).
// Timed end-to-end run, not a micro-benchmark.
// Usage: bench_index_verify CORPUS_DIR [MAX_FILES]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checksum_bench.h"
#include "fts_engine/verify.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/core/search.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/segment_reader_view.h"

using namespace lumbra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// What one run() measures. The docs_per_s and latencies members are filled by the calling thread,
// passes and verified_bytes by the checker thread; they are separate members, so the two threads
// can write at the same time without a lock. In runs without the check the last two stay 0.
struct Figures {
  double docs_per_s = 0;
  std::vector<std::pair<const char*, std::vector<double>>> latencies;  // µs, sorted
  std::uint64_t passes = 0, verified_bytes = 0;
};

// Takes a sorted vector and gives the value at rank size * q, without interpolation. The 800
// merged latencies of two runs give index 400 for q = 0.5 and 792 for q = 0.99. The min keeps q =
// 1 on the last element. The vector must not be empty.
double at(const std::vector<double>& v, double q) { return v[std::min(v.size() - 1, std::size_t(v.size() * q))]; }

Figures run(const std::vector<std::string>& texts, const fs::path& dir, bool check) {
  Figures out;
  auto [index, f] = checksum_bench::new_body_index(dir);
  const Schema schema = index.schema();
  std::atomic<bool> stop{false};
  // Declared outside the if so that it can be joined at the end; without the check it stays
  // unjoinable and the join is skipped.
  std::thread checker;
  if (check)
    checker = std::thread([&] {
      tessaro_lib::fts_engine::IndexVerifier v;
      // No sleep between passes, and the flag is looked at only between them, so a pass under way
      // when stop is set still finishes and is counted.
      while (!stop.load()) {
        auto pass = v.run(index, dir, tessaro_lib::fts_engine::kIndexVerifyBytesPerPass);
        if (pass.damage) std::fprintf(stderr, "damage: %s\n", pass.damage->display().c_str());
        ++out.passes;
        out.verified_bytes += pass.bytes;
      }
    });
  // The checker already runs here and goes on until the last query is timed, so it burdens both
  // indexing and searching.
  auto t0 = Clock::now();
  {
    // A commit every 500 documents, as the program's batches leave many segments.
    auto w = index.writer(100'000'000).value();
    std::size_t n = 0;
    for (const auto& t : texts) {
      if (!w->add_document({{f, OwnedValue(t)}}).ok()) std::abort();
      if (++n % 500 == 0 && !w->commit().ok()) std::abort();
    }
    // Takes in the documents after the last multiple of 500: with 1200 texts the loop commits at
    // 500 and 1000, and this commit adds the other 200.
    if (!w->commit().ok()) std::abort();
  }
  // Read after the block has closed, so the writer's destruction counts as indexing time.
  out.docs_per_s = double(texts.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
  auto snapshot = index.reader().value()->searcher();
  std::vector<std::shared_ptr<const query::SegmentView>> views;
  for (auto& r : snapshot->segment_readers()) views.push_back(std::make_shared<query::SegmentReaderView>(r));
  core::SegmentSearcher searcher(schema, views);
  auto cases = checksum_bench::query_kinds(f);
  auto top10 = collector::TopDocs::with_limit(10).value();
  for (auto& [kind, q] : cases) {
    std::vector<double> us;
    // Each query kind is timed 400 times one by one, since percentiles need the single durations
    // and not a total.
    for (int i = 0; i < 400; ++i) {
      auto s = Clock::now();
      (void)searcher.search(*q, top10).value();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    std::sort(us.begin(), us.end());
    out.latencies.emplace_back(kind, std::move(us));
  }
  stop = true;
  // The join must come before the return: the checker writes into out and reads index, both of
  // which are locals of this function.
  if (checker.joinable()) checker.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MAX_FILES]\n", argv[0]);
    return 2;
  }
  const std::size_t max_files = argc > 2 ? std::stoul(argv[2]) : 20000;
  const std::vector<std::string> texts = checksum_bench::load_corpus(argv[1], max_files);
  std::size_t bytes = 0;
  for (auto& t : texts) bytes += t.size();
  std::printf("corpus: %zu files, %.1f MB\n", texts.size(), double(bytes) / 1e6);
  const fs::path dir = fs::temp_directory_path() / ("index-verify-bench-" + std::to_string(::getpid()));
  // Alternated, so that a warmer cache does not favour one side.
  std::vector<Figures> off, on;
  for (int round = 0; round < 2; ++round) {
    off.push_back(run(texts, dir, false));
    on.push_back(run(texts, dir, true));
  }
  fs::remove_all(dir);
  // Takes the faster of the two rounds, as disturbance from other work can only lower the
  // throughput.
  auto best = [](const std::vector<Figures>& v) {
    double d = 0;
    for (const auto& f : v) d = std::max(d, f.docs_per_s);
    return d;
  };
  // A negative percentage here means the check slows indexing: 1000 docs/s without and 950 with it
  // print -5.0 %. For the latencies below the sign reads the other way, a positive one being
  // slower.
  std::printf("indexing: %.0f docs/s without the check, %.0f with it back to back (%+.1f %%)\n", best(off), best(on),
              100.0 * (best(on) - best(off)) / best(off));
  for (std::size_t k = 0; k < off[0].latencies.size(); ++k) {
    // Joins the samples of query kind k from both rounds and sorts them again, as two sorted runs
    // put end to end are not sorted. Kind k has to stand at the same position in every run.
    auto merged = [&](const std::vector<Figures>& v) {
      std::vector<double> all;
      for (const auto& f : v) all.insert(all.end(), f.latencies[k].second.begin(), f.latencies[k].second.end());
      std::sort(all.begin(), all.end());
      return all;
    };
    const auto a = merged(off), c = merged(on);
    std::printf("%-7s p50 %8.1f -> %8.1f us (%+.1f %%)   p99 %8.1f -> %8.1f us (%+.1f %%)\n", off[0].latencies[k].first,
                at(a, 0.5), at(c, 0.5), 100 * (at(c, 0.5) - at(a, 0.5)) / at(a, 0.5), at(a, 0.99), at(c, 0.99),
                100 * (at(c, 0.99) - at(a, 0.99)) / at(a, 0.99));
  }
  std::uint64_t passes = 0, vbytes = 0;
  for (const auto& f : on) passes += f.passes, vbytes += f.verified_bytes;
  std::printf("check: %llu passes, %.1f MB verified while it ran\n", static_cast<unsigned long long>(passes),
              double(vbytes) / 1e6);
  return 0;
}
