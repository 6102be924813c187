// Searches over an index built in many small commits, before and after the idle-time compaction of
// its small segments. Drives the index actor as the pipeline does: a folder indexed BATCH files a
// commit, then WATCHER commits of one changed file each; then asks for compaction merges until
// none is left. Timed end-to-end run, not a micro-benchmark.
// Usage: bench_segment_compaction CORPUS_DIR [FILES=3000] [BATCH=5] [WATCHER=500] [RUNS=40] [MAX_DOCS]
// (MAX_DOCS: the documents one compaction merge may take; the actor's default otherwise)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_db.h"
#include "database/database.h"
#include "database/locations.h"
#include "fts_engine/engine.h"
#include "scanner/indexer/search.h"
#include "scanner/tokenizer/analyzer.h"

namespace fs = std::filesystem;
namespace fe = tessaro_lib::fts_engine;
namespace ix = tessaro_lib::scanner::indexer;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Both figures are in microseconds; measure scales its samples before passing them in.
struct Latency {
  double p50 = 0, p99 = 0;
};
// Takes the samples by value because it sorts them, and picks by index without interpolation.
// Needs at least one sample. With 400 samples (ten queries, 40 runs) p50 is element 200 and p99 is
// element 396 of the sorted list.
Latency latency(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// The position of a query here is its index in Round::hits, which is how main pairs the results of
// the two rounds.
const char* const kQueries[] = {"memory",  "interrupt handler", "device tree", "kernel", "the driver",
                                "文件",    "配置文件",          "系统",        "命令行", "usb"};

// One pass over the whole query list against the index in its current state; main takes one before
// compaction and one after, then compares them.
struct Round {
  std::size_t segments = 0;
  Latency lat;
  // A multiset rather than a set, so a file returned twice in one round and once in the other
  // still counts as a difference.
  std::vector<std::multiset<std::uint32_t>> hits;
};

// Runs each query `runs` times in a row and pools the samples of all queries into one
// distribution, so the p99 is mostly set by the slowest queries. No warm-up run is left out, in
// either round.
Round measure(fe::FtsEngineHandle& h, int runs) {
  Round r;
  auto meta = h.index()->load_metas();
  // An unreadable meta shows as 0 segments and does not stop the run.
  r.segments = meta.ok() ? meta->segments.size() : 0;
  std::vector<double> us;
  for (const char* q : kQueries) {
    std::multiset<std::uint32_t> ids;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      // The searcher is fetched inside the timed span, so its cost is part of each sample.
      auto out = ix::search_index(h.searcher().get(), q, std::nullopt, ix::SearchIntent::normal(ix::QueryMode::And),
                                  false);
      // The sample is taken before the error check and the collecting of ids, which keeps both out
      // of the timing.
      us.push_back(ms_since(t0) * 1000.0);
      if (!out.ok()) {
        std::fprintf(stderr, "search %s: %s\n", q, out.error().c_str());
        std::exit(1);
      }
      // One run is enough for the ids; the others serve only the timing.
      if (i == 0)
        for (const auto& hit : out->hits) ids.insert(hit.file_id);
    }
    r.hits.push_back(std::move(ids));
  }
  r.lat = latency(std::move(us));
  return r;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [FILES] [BATCH] [WATCHER] [RUNS]\n", argv[0]);
    return 2;
  }
  const std::size_t files = argc > 2 ? std::stoul(argv[2]) : 3000;
  // At least 1, because the indexing loop takes the file number modulo this value.
  const std::size_t batch = argc > 3 ? std::max<std::size_t>(1, std::stoul(argv[3])) : 5;
  const std::size_t watcher = argc > 4 ? std::stoul(argv[4]) : 500;
  const int runs = argc > 5 ? std::stoi(argv[5]) : 40;
  fe::EngineOptions opts;
  if (argc > 6) opts.actor.compaction.max_docs = std::stoull(argv[6]);

  // Spread the picks over the whole corpus (English and Chinese), in path order.
  std::vector<fs::path> all;
  for (auto& e : fs::recursive_directory_iterator(argv[1]))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') all.push_back(e.path());
  // Directory iteration has no defined order; sorting makes the same corpus give the same picks
  // and the same ids.
  std::sort(all.begin(), all.end());
  std::vector<fs::path> picked;
  // Evenly spaced picks: 4 out of 10 files gives indexes 0, 2, 5, 7. A corpus smaller than FILES
  // repeats some: 6 out of 3 gives 0, 0, 1, 1, 2, 2.
  for (std::size_t i = 0; i < files && !all.empty(); ++i) picked.push_back(all[i * all.size() / files]);
  // The indexes never decrease, so repeats are neighbours and unique finds them all. Fewer than
  // FILES files may remain.
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());

  // The process id keeps runs going on at the same time in separate directories.
  const fs::path dir = fs::temp_directory_path() / ("vx-compaction-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The search reads the files' rows: a database of its own with one row per file.
  if (!start_bench_database(dir)) return 1;
  {
    auto conn = tessaro_lib::database::get_connection();
    if (!conn.ok()) return 1;
    auto& c = conn->get();
    (void)c.execute_batch("BEGIN");
    for (std::size_t i = 0; i < picked.size(); ++i) {
      const std::string path = picked[i].string(), name = picked[i].filename().string();
      // Row ids start at 1, so file i of the picks has id i + 1; upsert relies on this to get back
      // from an id to its path.
      auto r = c.execute(
          "INSERT INTO files (id, path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, "
          "status, path_pinyin, filename_pinyin) VALUES (?1, ?2, ?3, NULL, 10, 'h', 1700000000, 1700000000, "
          "1700000000, 'active', ?2, ?3)",
          {static_cast<std::int64_t>(i + 1), path, name});
      if (!r.ok()) {
        std::fprintf(stderr, "files row: %s\n", r.error().c_str());
        return 1;
      }
    }
    (void)c.execute_batch("COMMIT");
  }
  // Held by pointer so that the engine can be destroyed before the end of main, ahead of the
  // directory it works in.
  auto handle = std::make_unique<fe::FtsEngineHandle>();
  fe::FtsEngineHandle& h = *handle;
  opts.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) {
    tessaro_lib::scanner::tokenizer::register_main_analyzers(m);
  };
  if (auto st = h.open_engine(dir / "fts", opts); !st.ok()) {
    std::fprintf(stderr, "open: %s\n", st.error().c_str());
    return 1;
  }
  const auto& f = *h.fields();
  std::uint64_t bytes = 0;
  // Reads the file afresh on each call, so `bytes` counts a file again whenever a watcher commit
  // rewrites it.
  auto upsert = [&](std::uint32_t id) {
    const fs::path& p = picked[id - 1];
    const std::string text = read_all(p);
    bytes += text.size();
    auto st = h.send_upsert(id, fe::build_content_document(f, 1, id, p.filename().string(), p.string(), 1'700'000'000,
                                                           text.size(), text),
                            {}, std::nullopt);
    if (!st.ok()) {
      std::fprintf(stderr, "upsert: %s\n", st.error().c_str());
      std::exit(1);
    }
  };
  auto commit = [&] {
    if (auto c = h.send_commit(true); !c.ok()) {
      std::fprintf(stderr, "commit: %s\n", c.error().message.c_str());
      std::exit(1);
    }
  };

  auto t0 = Clock::now();
  for (std::size_t i = 1; i <= picked.size(); ++i) {
    upsert(static_cast<std::uint32_t>(i));
    // The second condition commits the last, shorter batch: 12 files in batches of 5 commit after
    // 5, 10 and 12.
    if (i % batch == 0 || i == picked.size()) commit();
  }
  // A fixed seed, so repeated runs rewrite the same sequence of files.
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < watcher; ++i) {
    // Ids run from 1 to the number of picks, so this replaces a document already indexed and adds
    // no new file.
    upsert(static_cast<std::uint32_t>(1 + rng() % picked.size()));
    commit();
  }
  std::printf("indexed %zu files (%.1f MB written) in %zu+%zu commits: %.1f s\n", picked.size(), double(bytes) / 1e6,
              (picked.size() + batch - 1) / batch, watcher, ms_since(t0) / 1000.0);
  std::printf("before: %s\n", fe::segment_summary(*h.index()).c_str());

  const Round before = measure(h, runs);

  std::vector<double> merge_ms;
  std::vector<std::size_t> segments_after;
  t0 = Clock::now();
  // One request per pass, until the actor answers Skipped. Any skip ends the loop; a reason other
  // than having nothing to compact is printed, and the run still goes on to the second
  // measurement.
  for (;;) {
    const auto m0 = Clock::now();
    auto r = h.request_compaction();
    if (!r.ok()) {
      std::fprintf(stderr, "compaction: %s\n", r.error().c_str());
      return 1;
    }
    if (r->kind == fe::MaintenanceOutcome::Kind::Skipped) {
      if (r->text != "nothing_to_compact") std::fprintf(stderr, "compaction skipped: %s\n", r->text.c_str());
      break;
    }
    merge_ms.push_back(ms_since(m0));
    auto meta = h.index()->load_metas();
    // Filled in step with merge_ms, one entry per merge, since the final print reads both by the
    // same index.
    segments_after.push_back(meta.ok() ? meta->segments.size() : 0);
  }
  const double total_ms = ms_since(t0);
  std::printf("after:  %s\n", fe::segment_summary(*h.index()).c_str());

  const Round after = measure(h, runs);
  // A full top list (1000) may trade documents at its margin: the scores count deleted documents
  // until a merge drops them. Those compare by size only.
  bool same = true;
  std::size_t hits = 0, full = 0;
  for (std::size_t q = 0; q < after.hits.size(); ++q) {
    hits += after.hits[q].size();
    if (after.hits[q].size() >= 1000) {
      ++full;
      same = same && before.hits[q].size() == after.hits[q].size();
    } else {
      same = same && before.hits[q] == after.hits[q];
    }
  }

  std::printf("\n| | segments | search p50 | search p99 |\n|---|---|---|---|\n");
  std::printf("| before compaction | %zu | %.0f us | %.0f us |\n", before.segments, before.lat.p50, before.lat.p99);
  std::printf("| after compaction | %zu | %.0f us | %.0f us |\n", after.segments, after.lat.p50, after.lat.p99);
  std::printf("\ncompaction: %zu merges, %.2f s in all, longest merge %.0f ms\n", merge_ms.size(), total_ms / 1000.0,
              merge_ms.empty() ? 0.0 : *std::max_element(merge_ms.begin(), merge_ms.end()));
  std::printf("merges (ms -> segments left):");
  for (std::size_t i = 0; i < merge_ms.size(); ++i) std::printf(" %.0f->%zu", merge_ms[i], segments_after[i]);
  std::printf("\n%zu queries x %d runs; hits the same before and after: %s (%zu hits, %zu full top lists)\n",
              std::size(kQueries), runs, same ? "yes" : "NO", hits, full);
  // Closes the engine before its files are deleted.
  handle.reset();
  fs::remove_all(dir);
  // Differing hits make the exit status 1, so a calling script notices them without reading the
  // table.
  return same ? 0 : 1;
}
