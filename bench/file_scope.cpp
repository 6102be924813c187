// The file scope's decision alone and its parts: the managed folders read from the pool, the
// exclusion check, the path resolution; over a file four folders below a managed folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench_db.h"
#include "database/database.h"
#include "support/sqlite.h"
#include "db_ops/directories.h"
#include "db_ops/exclusions.h"
#include "exclusion/exclusion_cache.h"
#include "file_access/file_access.h"
#include "platform/file_scope.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;

namespace {

struct Fixture {
  fs::path root, lib, file;
  std::shared_ptr<platform::FileScope> scope;
  Fixture() {
    root = fs::temp_directory_path() / ("vx_bench_scope_" + std::to_string(::getpid()));
    fs::remove_all(root);
    lib = root / "lib";
    fs::create_directories(lib / "a" / "b" / "c");
    file = lib / "a" / "b" / "c" / "note.txt";
    std::ofstream(file) << "note";
    if (!start_bench_database(root / "runtime")) std::abort();
    if (!db_ops::add_scan_directory(lib.string()).ok()) std::abort();
    utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
    scope = file_access::make_file_scope(root / "runtime");
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Admit(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.scope->admit(f.file.string()));
}
BENCHMARK(BM_Admit);

void BM_ManagedFolders(benchmark::State& state) {
  fixture();
  auto source = db_ops::database_exclusion_sources().enabled_roots;
  for (auto _ : state) benchmark::DoNotOptimize(source());
}
BENCHMARK(BM_ManagedFolders);

void BM_PooledQuery(benchmark::State& state) {
  fixture();
  namespace sql = support::sqlite;
  for (auto _ : state) {
    auto conn = database::get_connection();
    benchmark::DoNotOptimize(sql::query_all<std::string>(conn->get(), "SELECT path FROM scan_directories WHERE enabled = 1", {},
                                                         [](sql::Statement& st) { return st.get_text(0); }));
  }
}
BENCHMARK(BM_PooledQuery);

void BM_DataVersion(benchmark::State& state) {
  fixture();
  auto conn = database::open_direct_connection();
  if (!conn.ok()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(support::sqlite::query_i64(*conn, "PRAGMA data_version"));
}
BENCHMARK(BM_DataVersion);

void BM_PoolOnly(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(database::get_connection());
}
BENCHMARK(BM_PoolOnly);

void BM_ExclusionCheck(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(utils::path_utils::check_exclusion(f.file.string(), utils::path_utils::PathKind::File));
}
BENCHMARK(BM_ExclusionCheck);

void BM_RealPath(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(platform::real_path(f.file.string()));
}
BENCHMARK(BM_RealPath);

}  // namespace

BENCHMARK_MAIN();
