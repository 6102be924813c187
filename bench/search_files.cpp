// End-to-end timing of the main search over a scanned library: the search passes, the page's rows,
// highlights and snippets, as search_files runs them.
//
//   bench_search_files index ROOT    fill ROOT/data/fts from the active files of ROOT/data/vornix.db
//                                    (with vornix stopped: it holds the index's writer)
//   bench_search_files query ROOT [ROUNDS]
//                                    time a fixed list of queries, print p50/p99 per kind
//   bench_search_files names ROOT COUNT WORDS_FILE [ROUNDS [DUMP_FILE]]
//                                    COUNT synthetic files rows (names and paths from the words)
//                                    with their name documents, then time name-only searches
//                                    (ROUNDS rounds of the query list, 5 by default; COUNT 0 times
//                                    the rows already there); besides the whole query, the search
//                                    alone (wall and the caller's CPU), to set beside the
//                                    program's "索引" step; with DUMP_FILE every hit of the
//                                    last round (query, file id, score), to compare two builds
//                                    (every hit ranked then, not only the page's)
//                                    (in a build with VORNIX_WALK_COUNTS, each search's
//                                    pruned-walk counts too); the hits' names come from the
//                                    in-memory name table, as in the program, unless
//                                    VORNIX_BENCH_ROWS=1 asks for the rows of `files`
//   bench_search_files names-actor ROOT COUNT WORDS_FILE [ROUNDS [DUMP_FILE [MAX_DOCS]]]
//                                    the same rows, their documents written as the program writes
//                                    them: upserts through the index actor, a commit every 1,000;
//                                    the name-only searches are timed on the index that leaves,
//                                    then the idle compaction is asked for until it has nothing
//                                    left to merge, and the searches are timed again; the segment
//                                    count and sizes before and after are printed (COUNT 0:
//                                    the rows and documents already there; MAX_DOCS: the
//                                    documents one compaction merge may take, else the actor's)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_db.h"
#include "database/database.h"
#include "database/locations.h"
#include "database/name_table.h"
#include "fts_engine/engine.h"
#include "lumbra/src/index/index.h"
#include "scanner/indexer/search.h"
#include "scanner/parsers/extract.h"
#include "scanner/query/files.h"
#include "scanner/tokenizer/analyzer.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/sqlite.h"
#include "lumbra/src/query/boolean_query/walk_counts.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
using Clock = std::chrono::steady_clock;

namespace {

int index_library(const fs::path& root) {
  if (!start_bench_database(root)) return 1;
  scanner::tokenizer::bootstrap_dictionary(root);
  const auto fields = fts_engine::build_file_schema();
  auto index = lumbra::index::Index::open_or_create(root / "data" / "fts", fields.schema);
  if (!index.ok()) return std::fprintf(stderr, "index: %s\n", index.error().display().c_str()), 1;
  scanner::tokenizer::register_main_analyzers(index->tokenizers());
  auto writer = index->writer_with_num_threads(2, 200'000'000);
  if (!writer.ok()) return std::fprintf(stderr, "writer: %s\n", writer.error().display().c_str()), 1;
  auto conn = database::get_connection();
  if (!conn.ok()) return 1;
  struct Row {
    std::int64_t id;
    std::string path, name;
    std::int64_t mtime, size;
  };
  auto rows = support::sqlite::query_all<Row>(
      conn->get(), "SELECT id, path, filename, modified_at, size FROM files WHERE status = 'active'", {},
      [](support::sqlite::Statement& s) {
        return support::sqlite::read_row<Row, std::int64_t, std::string, std::string, std::int64_t, std::int64_t>(s);
      });
  if (!rows.ok()) return std::fprintf(stderr, "files: %s\n", rows.error().c_str()), 1;
  const auto t = Clock::now();
  std::size_t with_text = 0;
  for (const auto& r : *rows) {
    auto text = scanner::parsers::extract_text_legacy(r.path, static_cast<std::uint64_t>(r.size));
    auto doc = text ? fts_engine::build_content_document(fields, 1, static_cast<std::uint32_t>(r.id), r.name, r.path,
                                                         static_cast<std::uint64_t>(r.mtime),
                                                         static_cast<std::uint64_t>(r.size), *text)
                    : fts_engine::build_metadata_document(fields, 1, static_cast<std::uint32_t>(r.id), r.name, r.path,
                                                          static_cast<std::uint64_t>(r.mtime),
                                                          static_cast<std::uint64_t>(r.size));
    with_text += text ? 1 : 0;
    if (!(*writer)->add_document(std::move(doc)).ok()) return 1;
  }
  if (!(*writer)->commit().ok()) return 1;
  std::printf("indexed %zu files (%zu with text) in %lld ms\n", rows->size(), with_text,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count()));
  return 0;
}

// The program's search threads.
lumbra::core::Executor search_threads() {
  auto threads = fts_engine::make_search_threads(fts_engine::EngineOptions::default_search_threads());
  return threads.ok() ? std::move(*threads) : lumbra::core::Executor::single_thread();
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of the whole process (every search thread), for comparing with the running program's.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int time_queries(const fs::path& root, int rounds) {
  if (!start_bench_database(root)) return 1;
  scanner::tokenizer::bootstrap_dictionary(root);
  auto index = lumbra::index::Index::open_in_dir(root / "data" / "fts");
  if (!index.ok()) return std::fprintf(stderr, "index: %s\n", index.error().display().c_str()), 1;
  scanner::tokenizer::register_main_analyzers(index->tokenizers());
  auto reader = index->reader();
  if (!reader.ok()) return 1;
  const scanner::indexer::SearcherSource source = [r = *reader] { return r->searcher(); };
  const auto threads = search_threads();
  const std::map<std::string, std::vector<std::string>> kinds = {
      {"english", {"memory", "interrupt", "driver", "scheduler", "buffer", "device", "kernel", "process"}},
      {"two-word", {"page table", "memory barrier", "device driver", "file system", "spin lock", "user space"}},
      {"chinese", {"文件", "命令", "选项", "用户", "系统", "目录"}},
      {"typo", {"memroy", "interupt", "schedular", "devcie", "proccess", "kernal"}},
  };
  std::printf("%-10s %6s %8s %8s %8s\n", "kind", "runs", "p50_ms", "p99_ms", "hits");
  std::vector<double> all;
  for (const auto& [kind, queries] : kinds) {
    std::vector<double> ms;
    std::size_t hits = 0;
    for (int r = 0; r < rounds; ++r)
      for (const auto& q : queries) {
        const auto t = Clock::now();
        auto found = scanner::indexer::search_with_fuzzy_fallback(
            source, q, std::nullopt, scanner::indexer::SearchIntent::normal(scanner::indexer::QueryMode::And), threads);
        if (!found.ok()) return std::fprintf(stderr, "search: %s\n", found.error().c_str()), 1;
        std::vector<std::int64_t> page;
        for (std::size_t i = 0; i < found->size() && i < 20; ++i) page.push_back((*found)[i].file_id);
        auto rows = scanner::query::get_files_by_ids_pooled(page, q, true, scanner::indexer::snippet_generator(source));
        if (!rows.ok()) return std::fprintf(stderr, "rows: %s\n", rows.error().c_str()), 1;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        hits += found->size();
      }
    all.insert(all.end(), ms.begin(), ms.end());
    std::printf("%-10s %6zu %8.2f %8.2f %8zu\n", kind.c_str(), ms.size(), percentile(ms, 0.5), percentile(ms, 0.99),
                hits / ms.size());
  }
  std::printf("%-10s %6zu %8.2f %8.2f\n", "mixed", all.size(), percentile(all, 0.5), percentile(all, 0.99));
  return 0;
}

std::vector<std::string> read_words(const fs::path& words_file) {
  std::vector<std::string> words;
  std::FILE* f = std::fopen(words_file.c_str(), "r");
  if (!f) return words;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string w(buf);
    while (!w.empty() && (w.back() == '\n' || w.back() == '\r')) w.pop_back();
    if (!w.empty()) words.push_back(w);
  }
  std::fclose(f);
  return words;
}

// COUNT synthetic rows in one transaction; each row's name document goes to `add`.
bool write_name_rows(std::size_t count, const std::vector<std::string>& words, const fts_engine::FileIndexFields& fields,
                     const std::function<bool(std::uint32_t, lumbra::StoredDoc)>& add) {
  auto conn = database::get_connection();
  if (!conn.ok()) return false;
  auto tx = support::sqlite::Transaction::begin(conn->get());
  if (!tx.ok()) return false;
  auto st = conn->get().prepare(
      "INSERT INTO files (id, path, filename, extension, size, file_hash, created_at, modified_at, accessed_at) "
      "VALUES (?1, ?2, ?3, 'txt', 100, 'h', 1700000000, 1700000000, 1700000000)");
  if (!st.ok()) return false;
  for (std::size_t i = 1; i <= count; ++i) {
    const auto& a = words[(i * 7919) % words.size()];
    const auto& b = words[(i * 104729) % words.size()];
    const auto& d = words[(i / 97) % words.size()];
    const std::string name = a + " " + b + " " + std::to_string(i) + ".txt";
    const std::string path = "/data/lib/" + d + "/" + name;
    if (!st->execute({static_cast<std::int64_t>(i), path, name}).ok()) return false;
    auto doc = fts_engine::build_metadata_document(fields, 1, static_cast<std::uint32_t>(i), name, path, 1700000000, 100);
    if (!add(static_cast<std::uint32_t>(i), std::move(doc))) return false;
  }
  return tx->commit().ok();
}

// The segments of the last commit: their count and how many documents they hold.
void print_segments(const char* when, const lumbra::index::Index& index) {
  auto meta = index.load_metas();
  if (!meta.ok()) return (void)std::printf("%s: %s\n", when, meta.error().display().c_str());
  std::vector<std::uint64_t> docs;
  for (const auto& seg : meta->segments) docs.push_back(seg.max_doc());
  std::sort(docs.begin(), docs.end());
  std::size_t buckets[5] = {};
  for (auto d : docs) ++buckets[d <= 1'000 ? 0 : d <= 10'000 ? 1 : d <= 100'000 ? 2 : d <= 1'000'000 ? 3 : 4];
  std::printf("%s: %zu segments, docs per segment min %llu median %llu max %llu; <=1k %zu, <=10k %zu, <=100k %zu, "
              "<=1M %zu, more %zu\n",
              when, docs.size(), docs.empty() ? 0ULL : static_cast<unsigned long long>(docs.front()),
              docs.empty() ? 0ULL : static_cast<unsigned long long>(docs[docs.size() / 2]),
              docs.empty() ? 0ULL : static_cast<unsigned long long>(docs.back()), buckets[0], buckets[1], buckets[2],
              buckets[3], buckets[4]);
}

// The program's name table over the bench's database, read once (null when it cannot be read).
std::unique_ptr<database::NameTable> read_name_table() {
  if (const char* rows = std::getenv("VORNIX_BENCH_ROWS"); rows && std::string(rows) == "1") return nullptr;
  auto pool = database::db_pool();
  if (!pool.ok()) return nullptr;
  auto table = std::make_unique<database::NameTable>(
      *pool, [] { return database::open_unmapped_connection(); }, database::NameTable::Timing{}, false);
  auto read = table->rebuild_now();
  if (!read.ok() || !*read || !table->fresh()) return nullptr;
  return table;
}

int time_name_queries(const scanner::indexer::SearcherSource& source, const std::vector<std::string>& words, int rounds,
                      const char* dump_file) {
  const auto threads = search_threads();
  const auto names = read_name_table();
  std::printf("hits' names from %s\n", names ? "the name table" : "the rows of files");
  std::vector<double> ms, cpu, search_ms, search_cpu;
  std::size_t hits = 0;
  std::FILE* dump = dump_file ? std::fopen(dump_file, "w") : nullptr;
  if (dump_file && !dump) return std::fprintf(stderr, "cannot write %s\n", dump_file), 1;
  double process_start = 0;
  // Round 0 warms the page cache and is not counted.
  for (int round = 0; round <= rounds; ++round)
    for (std::size_t k = 0; k < 20; ++k) {
      if (round == 1 && k == 0) process_start = process_cpu_ms();
      const std::string& q = words[(k * 31 + 3) % words.size()];
      const auto s = Clock::now();
      const double c = thread_cpu_ms();
      // As search_files asks for its first page; a dump compares every hit, so all are ranked.
      auto intent = scanner::indexer::SearchIntent::normal(scanner::indexer::QueryMode::NameOnly);
      if (!dump) intent.ranked_files = 20;
      auto found = scanner::indexer::search_with_fuzzy_fallback(source, q, std::nullopt, intent, threads, names.get());
      if (!found.ok()) return std::fprintf(stderr, "search: %s\n", found.error().c_str()), 1;
      const auto searched = Clock::now();
      const double searched_cpu = thread_cpu_ms() - c;
#ifdef LUMBRA_WALK_COUNTS
      {
        auto& w = lumbra::query::walk_counts();
        auto take = [](std::atomic<std::uint64_t>& a) { return static_cast<unsigned long long>(a.exchange(0)); };
        std::printf("walk %s: windows %llu skipped %llu candidates %llu lookups %llu completed %llu handed %llu "
                    "intersection %llu; by clause",
                    q.c_str(), take(w.windows), take(w.skipped), take(w.candidates), take(w.lookups), take(w.completed),
                    take(w.handed), take(w.intersection));
        for (auto& n : w.by_clause) std::printf(" %llu", take(n));
        std::printf("\n");
      }
#endif
      std::vector<std::int64_t> page;
      for (std::size_t i = 0; i < found->size() && i < 20; ++i) page.push_back((*found)[i].file_id);
      auto rows = scanner::query::get_files_by_ids_pooled(page, q, false);
      if (!rows.ok()) return 1;
      if (dump && round == rounds)
        for (const auto& h : *found) std::fprintf(dump, "%s\t%u\t%.9g\n", q.c_str(), h.file_id, h.score);
      if (round == 0) continue;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      search_ms.push_back(std::chrono::duration<double, std::milli>(searched - s).count());
      search_cpu.push_back(searched_cpu);
      cpu.push_back(thread_cpu_ms() - c);
      hits += found->size();
    }
  if (dump) std::fclose(dump);
  // The thread's CPU time leaves out the waits of a loaded machine: the steadier figure to compare.
  const double process_per_query = (process_cpu_ms() - process_start) / static_cast<double>(ms.size());
  std::printf("%-10s %6zu %8.2f %8.2f %8zu  cpu p50 %.2f p99 %.2f, all threads %.2f per query; search alone p50 %.2f cpu %.2f\n",
              "name_only", ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), hits / ms.size(), percentile(cpu, 0.5),
              percentile(cpu, 0.99), process_per_query, percentile(search_ms, 0.5), percentile(search_cpu, 0.5));
  return 0;
}

// Each query of the list once a round: its fastest time over the rounds, and whether any round
// walked it again (a floor guessed too high), so that a slow tail can be told from the host's.
int time_each_name_query(const scanner::indexer::SearcherSource& source, const std::vector<std::string>& words,
                         int rounds) {
  const auto threads = search_threads();
  const auto names = read_name_table();
  struct One { double best = 1e9; int again = 0; float floor = 0, guess = 0; };
  std::vector<One> each(words.size());
  for (int round = 0; round <= rounds; ++round)
    for (std::size_t k = 0; k < words.size(); ++k) {
      auto intent = scanner::indexer::SearchIntent::normal(scanner::indexer::QueryMode::NameOnly);
      intent.ranked_files = 20;
      const auto s = Clock::now();
      auto searcher = source();
      auto found = scanner::indexer::search_index(searcher.get(), words[k], std::nullopt, intent, false, threads,
                                                  names.get());
      if (!found.ok()) return std::fprintf(stderr, "search: %s\n", found.error().c_str()), 1;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      if (round == 0) continue;
      each[k].best = std::min(each[k].best, ms);
      each[k].again += found->walked_again;
      each[k].floor = found->walk_floor;
      each[k].guess = found->walk_guess;
    }
  std::vector<double> best;
  std::size_t again = 0;
  for (const auto& o : each) best.push_back(o.best), again += o.again > 0;
  std::printf("name_only each %zu queries, fastest of %d rounds: p50 %.2f p90 %.2f p99 %.2f max %.2f; walked again: %zu\n",
              each.size(), rounds, percentile(best, 0.5), percentile(best, 0.9), percentile(best, 0.99),
              *std::max_element(best.begin(), best.end()), again);
  std::vector<std::size_t> order(each.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return each[a].best > each[b].best; });
  for (std::size_t i = 0; i < order.size() && i < 8; ++i) {
    const auto& o = each[order[i]];
    std::printf("  %-28s %.2f ms, walked again in %d, floor %.3f, guess %.3f\n", words[order[i]].c_str(), o.best,
                o.again, o.floor, o.guess);
  }
  return 0;
}

long long ms_since(Clock::time_point t) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

int name_only(const fs::path& root, std::size_t count, const fs::path& words_file, int rounds, const char* dump_file) {
  if (!start_bench_database(root)) return 1;
  const std::vector<std::string> words = read_words(words_file);
  if (words.size() < 10) return 1;
  // The program's tokenizer state: its dictionary when ROOT/data/dicts holds one.
  scanner::tokenizer::bootstrap_dictionary(root);
  const auto fields = fts_engine::build_file_schema();
  auto index = lumbra::index::Index::open_or_create(root / "data" / "fts", fields.schema);
  if (!index.ok()) return std::fprintf(stderr, "index: %s\n", index.error().display().c_str()), 1;
  scanner::tokenizer::register_main_analyzers(index->tokenizers());
  auto t = Clock::now();
  if (count > 0) {  // 0: time the rows and documents already there
    auto writer = index->writer_with_num_threads(2, 400'000'000);
    if (!writer.ok()) return 1;
    const bool written = write_name_rows(count, words, fields, [&](std::uint32_t, lumbra::StoredDoc doc) {
      return (*writer)->add_document(std::move(doc)).ok();
    });
    if (!written || !(*writer)->commit().ok()) return 1;
  }
  std::printf("%zu rows and name documents in %lld ms\n", count, ms_since(t));
  print_segments("segments", *index);
  auto reader = index->reader();
  if (!reader.ok()) return 1;
  const scanner::indexer::SearcherSource source = [r = *reader] { return r->searcher(); };
  if (std::getenv("VORNIX_BENCH_EACH")) return time_each_name_query(source, words, rounds);
  return time_name_queries(source, words, rounds, dump_file);
}

// The same rows with their documents written through the index actor, as the program's indexing
// writes them, then the idle compaction run until it stops.
int name_only_through_actor(const fs::path& root, std::size_t count, const fs::path& words_file, int rounds,
                            const char* dump_file, std::uint64_t max_docs) {
  constexpr std::size_t kCommitEvery = 1000;  // the indexing daemon's commit_docs
  if (!start_bench_database(root)) return 1;
  const std::vector<std::string> words = read_words(words_file);
  if (words.size() < 10) return 1;
  scanner::tokenizer::bootstrap_dictionary(root);
  fts_engine::FtsEngineHandle h;
  fts_engine::EngineOptions opts;
  opts.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) {
    scanner::tokenizer::register_main_analyzers(m);
  };
  if (max_docs > 0) opts.actor.compaction.max_docs = max_docs;
  if (auto st = h.open_engine(root / "data" / "fts", opts); !st.ok())
    return std::fprintf(stderr, "open: %s\n", st.error().c_str()), 1;
  auto t = Clock::now();
  std::size_t since_commit = 0, commits = 0;
  double window_ms = 0, window_max = 0;
  // Every 100 commits: their mean and longest wait, beside the segment count they met, so a
  // commit cost that grows with the segments shows.
  auto commit = [&] {
    since_commit = 0;
    const auto s = Clock::now();
    auto c = h.send_commit(true);
    if (!c.ok()) std::fprintf(stderr, "commit: %s\n", c.error().message.c_str());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
    window_ms += ms;
    window_max = std::max(window_max, ms);
    if (++commits % 100 == 0) {
      auto meta = h.index()->load_metas();
      std::printf("commits %zu: %zu segments, commit mean %.1f ms, max %.1f ms, %lld ms so far\n", commits,
                  meta.ok() ? meta->segments.size() : 0, window_ms / 100, window_max, ms_since(t));
      std::fflush(stdout);
      window_ms = window_max = 0;
    }
    return c.ok();
  };
  const bool written = write_name_rows(count, words, *h.fields(), [&](std::uint32_t id, lumbra::StoredDoc doc) {
    if (auto st = h.send_upsert(id, std::move(doc), {}, std::nullopt); !st.ok())
      return std::fprintf(stderr, "upsert: %s\n", st.error().c_str()), false;
    return ++since_commit < kCommitEvery || commit();
  });
  if (!written || (since_commit > 0 && !commit())) return 1;
  std::printf("%zu rows and name documents through the index actor in %lld ms\n", count, ms_since(t));
  print_segments("before compaction", *h.index());
  const scanner::indexer::SearcherSource source = [&h] { return h.searcher(); };
  if (time_name_queries(source, words, rounds, nullptr) != 0) return 1;

  t = Clock::now();
  std::size_t merges = 0;
  long long longest = 0;
  for (;;) {
    const auto m = Clock::now();
    auto r = h.request_compaction();
    if (!r.ok()) return std::fprintf(stderr, "compaction: %s\n", r.error().c_str()), 1;
    if (r->kind == fts_engine::MaintenanceOutcome::Kind::Skipped) {
      std::printf("compaction stopped: %s\n", r->text.c_str());
      break;
    }
    ++merges;
    longest = std::max(longest, ms_since(m));
  }
  std::printf("compaction: %zu merges in %lld ms, longest %lld ms\n", merges, ms_since(t), longest);
  print_segments("after compaction", *h.index());
  return time_name_queries(source, words, rounds, dump_file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s index|query ROOT [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "index") return index_library(argv[2]);
  if (mode == "query") return time_queries(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  if (mode == "names-actor" && argc > 4)
    return name_only_through_actor(argv[2], static_cast<std::size_t>(std::atoll(argv[3])), argv[4],
                                   argc > 5 ? std::max(1, std::atoi(argv[5])) : 5,
                                   argc > 6 && *argv[6] ? argv[6] : nullptr,
                                   argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 0);
  if (mode == "names" && argc > 4)
    return name_only(argv[2], static_cast<std::size_t>(std::atoll(argv[3])), argv[4],
                     argc > 5 ? std::max(1, std::atoi(argv[5])) : 5, argc > 6 ? argv[6] : nullptr);
  return 2;
}
