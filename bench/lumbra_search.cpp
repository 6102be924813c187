// Latency of top-10 searches (term, two-term AND, two-term OR, phrase) over a corpus of real files,
// against SQLite FTS5 with bm25 over the same texts. Timed end-to-end run, not a micro-benchmark.
// Usage: bench_lumbra_search CORPUS_DIR [MAX_FILES]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/core/search.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/segment_reader_view.h"

using namespace lumbra;
using Clock = std::chrono::steady_clock;

namespace {

// Runs f the given number of times and returns the durations in ascending order, which the
// percentile lookups depend on. There is no warm-up, so the first, cold run is among the samples.
std::vector<double> time_runs(int runs, const std::function<void()>& f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

// Needs a sorted, non-empty list. For 200 runs it takes element 100, the upper of the two middle
// values.
double p50(const std::vector<double>& us) { return us[us.size() / 2]; }

void report(const char* engine, const char* kind, const std::vector<double>& us) {
  // For 200 runs the index is 198, the second slowest. The integer division keeps it below the
  // size of a non-empty list.
  std::printf("%-8s %-10s p50 %9.1f us   p99 %9.1f us\n", engine, kind, p50(us), us[us.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MAX_FILES]\n", argv[0]);
    return 2;
  }
  size_t max_files = argc > 2 ? std::stoul(argv[2]) : 20000;
  std::vector<std::string> texts;
  for (auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!e.is_regular_file() || e.path().string().find("/.debs/") != std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // Whole files are held in memory, so both engines index the same bytes and neither build time
    // includes reading the corpus.
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (texts.size() >= max_files) break;
  }
  size_t bytes = 0;
  for (auto& t : texts) bytes += t.size();
  std::printf("corpus: %zu files, %.1f MB\n", texts.size(), double(bytes) / 1e6);

  auto dir = std::filesystem::temp_directory_path() / ("lumbra-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto b = Schema::builder();
  TextOptions body;
  // Positions are recorded because the phrase case has to know that its words are adjacent.
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  Field f = b.add_text_field("body", body);
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir, schema);
  if (!index.ok()) return std::fprintf(stderr, "%s\n", index.error().display().c_str()), 1;
  auto t0 = Clock::now();
  {
    // The writer lives in its own block, so its destruction falls within the time printed below.
    auto w = index->writer(200'000'000).value();
    for (auto& t : texts)
      if (!w->add_document({{f, OwnedValue(t)}}).ok()) return 1;
    if (!w->commit().ok()) return 1;
  }
  std::printf("lumbra index: %.2f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  // Taken after the commit, so the snapshot holds the documents just added.
  auto snapshot = index->reader().value()->searcher();
  std::vector<std::shared_ptr<const query::SegmentView>> views;
  for (auto& r : snapshot->segment_readers()) views.push_back(std::make_shared<query::SegmentReaderView>(r));
  core::SegmentSearcher searcher(schema, views);
  std::printf("lumbra segments: %zu\n", views.size());

  sqlite3* db = nullptr;
  // FTS5 keeps its table in memory while lumbra writes to a directory, which matters when the two
  // build times are compared.
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr);
  t0 = Clock::now();
  // One transaction covers the inserts; otherwise each row would be committed by itself.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES (?)", -1, &ins, nullptr);
  for (auto& t : texts) {
    // SQLITE_STATIC makes SQLite use the text in place, so texts must stay unchanged while the
    // statement runs.
    sqlite3_bind_text(ins, 1, t.data(), int(t.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  std::printf("fts5 index:   %.2f s\n", std::chrono::duration<double>(Clock::now() - t0).count());

  auto term = [&](const char* w) { return std::make_unique<query::TermQuery>(Term::from_field_text(f, w), RecordOption::WithFreqs); };
  // Both clauses get the same Occur: Must twice demands both words, Should twice accepts either.
  auto boolean = [&](query::Occur o, const char* a, const char* c) {
    std::vector<query::BooleanQuery::Clause> cl;
    cl.emplace_back(o, term(a));
    cl.emplace_back(o, term(c));
    return std::make_unique<query::BooleanQuery>(std::move(cl));
  };
  // Each case holds one search in two forms, lumbra's query object and the FTS5 match string. They
  // must be changed together, or the printed ratio compares different searches.
  struct Case {
    const char* kind;
    query::QueryPtr q;
    const char* fts;
  };
  std::vector<Case> cases;
  cases.push_back({"term", term("memory"), "memory"});
  cases.push_back({"and", boolean(query::Occur::Must, "memory", "device"), "memory AND device"});
  cases.push_back({"or", boolean(query::Occur::Should, "memory", "device"), "memory OR device"});
  cases.push_back({"phrase",
                   std::make_unique<query::PhraseQuery>(query::PhraseQuery::of_terms(
                       {Term::from_field_text(f, "the"), Term::from_field_text(f, "kernel")})),
                   "\"the kernel\""});
  const int runs = 200;
  auto top10 = collector::TopDocs::with_limit(10).value();
  sqlite3_stmt* sel = nullptr;
  // FTS5's bm25 gives better matches lower values, so ascending order puts the best first.
  sqlite3_prepare_v2(db, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10", -1, &sel, nullptr);
  for (auto& c : cases) {
    size_t hits = 0;
    // The last run's hit count is kept for the summary line; the collector's limit holds it to 10,
    // like the LIMIT in the SQL.
    auto l = time_runs(runs, [&] { hits = searcher.search(*c.q, top10).value().size(); });
    report("lumbra", c.kind, l);
    size_t rows = 0;
    auto s = time_runs(runs, [&] {
      // Cleared in each run, or 200 runs of ten rows would report 2000.
      rows = 0;
      sqlite3_bind_text(sel, 1, c.fts, -1, SQLITE_STATIC);
      while (sqlite3_step(sel) == SQLITE_ROW) ++rows;
      // The statement must be reset before the next run can bind its parameter again.
      sqlite3_reset(sel);
    });
    report("fts5", c.kind, s);
    // A ratio above 1 means lumbra was faster: 300 us against 100 us prints 3.0.
    std::printf("         (top hits: lumbra %zu, fts5 %zu; fts5 p50 / lumbra p50 = %.1f)\n", hits, rows, p50(s) / p50(l));
  }
  // The statement is finalized first, because sqlite3_close refuses to close a connection that
  // still has one open.
  sqlite3_finalize(sel);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  return 0;
}
