// Exclusion decisions per second over 1,000,000 paths with 100 rules and a few ignore files, and
// the admission rate of files rows with their full-text tasks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "database/schema.h"
#include "db_ops/files.h"
#include "database/exclusion_patterns.h"
#include "exclusion/exclusion_cache.h"
#include "exclusion/gitignore.h"
#include "scanner/scanned_file.h"
#include "utils/scanned_file.h"

namespace fs = std::filesystem;
namespace pu = tessaro_lib::utils::path_utils;
namespace gi = tessaro_lib::scanner::gitignore;
namespace sql = tessaro_lib::support::sqlite;
using tessaro_lib::db_ops::ScanExclusionRule;
using tessaro_lib::support::Result;

namespace {

// Measures path decisions with rules and ignore files, decisions by the rules alone, and batch
// inserts into a database. The two decision benchmarks share one corpus, built on first use;
// building it also loads the rule cache, so it has to come before any matching. The insert
// benchmark uses a database file of its own and does not touch the corpus. Everything on disk lies
// under one folder per process, which is emptied and created once, at the first call.
fs::path bench_root() {
  static fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("vx_bench_excl_" + std::to_string(::getpid()));
    fs::remove_all(r);
    fs::create_directories(r);
    return r;
  }();
  return root;
}

// Scope, match kind and normalized pattern are all derived from the same pattern and type, so a
// rule cannot contradict itself. Both strings are copied into the rule, not moved, because the
// derivations below still read them.
ScanExclusionRule make_rule(int64_t id, std::string pattern, std::string type) {
  ScanExclusionRule r;
  r.id = id;
  r.pattern = pattern;
  r.exclusion_type = type;
  r.source = "custom";
  auto t = tessaro_lib::db_ops::legacy_exclusion_target(pattern, type);
  r.scope = t.scope;
  r.match_kind = t.match_kind;
  r.match_pattern = tessaro_lib::db_ops::normalize_exclusion_pattern(pattern, type);
  return r;
}

// 100 rules: 40 directory names, 30 extensions, 15 prefixes, 10 absolute paths, 5 file names.
std::vector<ScanExclusionRule> hundred_rules(const fs::path& root) {
  std::vector<ScanExclusionRule> rules;
  int64_t id = 1;
  for (int i = 0; i < 40; ++i) rules.push_back(make_rule(id++, "skipdir" + std::to_string(i), "name"));
  for (int i = 0; i < 30; ++i) rules.push_back(make_rule(id++, "x" + std::to_string(i), "ext"));
  for (int i = 0; i < 15; ++i) rules.push_back(make_rule(id++, "~tmp" + std::to_string(i), "prefix"));
  // Generated paths begin with root/p0 to root/p3, so these rules name folders that no path of the
  // corpus lies in; they add to the table without refusing anything.
  for (int i = 0; i < 10; ++i) rules.push_back(make_rule(id++, (root / ("abs" + std::to_string(i))).string(), "path"));
  for (const char* n : {".DS_Store", "Thumbs.db", "desktop.ini", "Desktop.ini", "thumbs.db"})
    rules.push_back(make_rule(id++, n, "name"));
  return rules;
}

// The paths are plain strings and no files exist for them; on disk there are just the folders and
// ignore files that the context is built from.
struct Corpus {
  std::vector<std::string> paths;
  gi::GitignoreContext ctx;
};

const Corpus& corpus() {
  static Corpus c = [] {
    Corpus out;
    fs::path root = bench_root() / "tree";
    fs::create_directories(root / ".git");
    // A few ignore files at different depths.
    std::ofstream(root / ".gitignore") << "*.o\nbuild/\n!keep.o\n";
    // The ignore files have to be complete before build_scan_filter runs below. Each temporary
    // stream closes at the end of its statement, which writes its content out.
    for (int i = 0; i < 4; ++i) {
      fs::create_directories(root / ("p" + std::to_string(i)) / "src");
      std::ofstream(root / ("p" + std::to_string(i)) / ".gitignore") << "*.log\n/out/\n";
      std::ofstream(root / ("p" + std::to_string(i)) / "src" / ".gitignore") << "gen_*\n**/cache/**\n";
    }
    pu::FilterSwitches sw;
    sw.respect_gitignore = true;
    sw.ignore_removable_volumes = false;  // keep the mount table out of the figure
    sw.ignore_network_paths = false;
    auto rules = hundred_rules(root);
    std::string r = root.string();
    // The callbacks capture rules, switches and root by value, so they stay valid after these
    // locals are gone.
    pu::refresh_exclusion_cache({[rules] { return Result<std::vector<ScanExclusionRule>>(rules); },
                                 [sw] { return Result<pu::FilterSwitches>(sw); },
                                 [r] { return Result<std::vector<std::string>>(std::vector<std::string>{r}); },
                                 {"/opt/vornix/data"},
                                 std::string("/opt/vornix")});
    out.ctx = tessaro_lib::scanner::filter::build_scan_filter(r);

    // A fixed seed, so the share of refused paths can be compared between runs.
    std::mt19937 rng(7);
    // x3 and x17 fall under the extension rules x0 to x29, so about a fifth of the paths hit one.
    // The endings o and log are named by the ignore files instead, which lets the two decision
    // benchmarks see different work on the same paths.
    const char* exts[] = {"txt", "md", "o", "log", "cpp", "x3", "pdf", "jpg", "x17", "h"};
    const char* dirs[] = {"src", "docs", "build", "cache", "lib", "skipdir5", "assets", "out", "test", ".hidden"};
    out.paths.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) {
      std::string p = r + "/p" + std::to_string(rng() % 4);
      int depth = 1 + static_cast<int>(rng() % 4);
      // Each folder name gets a digit, either its depth or, in about a third of the draws, 0: src
      // at depth 2 becomes src2 or src0.
      for (int d = 0; d < depth; ++d) p += "/" + std::string(dirs[rng() % 10]) + std::to_string(rng() % 3 == 0 ? 0 : d);
      // About 5 % of the names start with ~tmp3, which a prefix rule covers; of the rest one in 25
      // starts with gen_, about 3.8 % of all.
      const char* prefix = rng() % 20 == 0 ? "~tmp3" : (rng() % 25 == 0 ? "gen_" : "");
      p += "/" + std::string(prefix) + "file" + std::to_string(rng() % 5000) + "." + exts[rng() % 10];
      out.paths.push_back(std::move(p));
    }
    return out;
  }();
  return c;
}

void BM_ExclusionDecisions(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t refused = 0;
  for (auto _ : state) {
    // Reset for each pass, so the counter after the loop is the share of one pass and not a sum
    // over all of them.
    refused = 0;
    for (const auto& p : c.paths) refused += !gi::match_path(c.ctx, p, gi::IsDir::No).allowed;
    benchmark::DoNotOptimize(refused);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.paths.size()));
  state.counters["refused_share"] = static_cast<double>(refused) / static_cast<double>(c.paths.size());
}
BENCHMARK(BM_ExclusionDecisions)->Unit(benchmark::kMillisecond)->Iterations(3);

// Rules only (the ignore-file switch off): the cost of the cached table and the built-ins.
void BM_ExclusionRulesOnly(benchmark::State& state) {
  // Needed for more than the paths: match_exclusion_rules takes no rules as an argument, and
  // building the corpus is what loads them into the cache.
  const Corpus& c = corpus();
  for (auto _ : state) {
    size_t refused = 0;
    for (const auto& p : c.paths)
      refused += !pu::match_exclusion_rules(p, pu::PathKind::File, pu::standard_probes()).allowed;
    benchmark::DoNotOptimize(refused);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.paths.size()));
}
BENCHMARK(BM_ExclusionRulesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BatchAdmission(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  fs::path db = bench_root() / ("admit_" + std::to_string(batch) + ".db");
  fs::remove(db);
  auto opened = sql::Connection::open(db.string(), sql::kOpenReadWrite | sql::kOpenCreate);
  auto conn = std::move(opened).value();
  (void)conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  (void)tessaro_lib::database::create_schema(conn);
  (void)conn.execute("INSERT INTO scan_directories (path, enabled) VALUES ('/bench', 1)");
  // Read right after the directory insert, before another insert can change it; the file rows are
  // attached to this id.
  int64_t dir = conn.last_insert_rowid();
  // Runs on across passes, so each batch holds new paths. 200 passes of 500 rows reach 99'999,
  // spread over folders d0 to d99, and the table grows while it is measured.
  int64_t next = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    // Building the records is kept off the clock; the time covers the insert call alone.
    state.PauseTiming();
    std::vector<pu::ScannedFile> files;
    files.reserve(static_cast<size_t>(batch));
    for (int i = 0; i < batch; ++i, ++next) {
      std::string name = "文档" + std::to_string(next) + ".txt";
      files.push_back(tessaro_lib::scanner::new_file_record("/bench/d" + std::to_string(next / 1000) + "/" + name, name, "txt", 100, 1, 2, 3, {}));
    }
    state.ResumeTiming();
    auto ids = tessaro_lib::db_ops::batch_insert_files_on(conn, &conn, files, dir, "scan", std::nullopt, std::nullopt);
    if (!ids.ok()) {
      state.SkipWithError(ids.error().c_str());
      break;
    }
    // Counted after the check, so a failed batch does not enter the rate.
    rows += batch;
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_BatchAdmission)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
