// The file scope's decision alone and its parts: the managed folders read from the database,
// the exclusion check, the path resolution; over a file four folders below a managed folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench_db.h"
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

// The same decision with the folder list in memory: what the database read costs is the difference.
void BM_AdmitFoldersInMemory(benchmark::State& state) {
  auto& f = fixture();
  platform::FileScopeSources s;
  s.managed_folders = [lib = f.lib.string()]() -> support::Result<std::vector<std::string>> {
    return std::vector<std::string>{lib};
  };
  s.excluded = [](std::string_view path, bool is_dir) {
    namespace pu = utils::path_utils;
    return !pu::check_exclusion(path, is_dir ? pu::PathKind::Directory : pu::PathKind::File).allowed;
  };
  platform::FileScope scope(std::move(s));
  for (auto _ : state) benchmark::DoNotOptimize(scope.admit(f.file.string()));
}
BENCHMARK(BM_AdmitFoldersInMemory);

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
