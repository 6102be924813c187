// Timed run of the walk and the batch admission alone (no index daemon, no coordinator) on a real
// tree: a cold scan into an empty database, then an unchanged rescan, each as the in-process
// directory job. Meant for profiling the scanner's own cost (`perf record -g bench_scan_admission DIR`).
// Usage: bench_scan_admission DIR [RUNS=1] [--statements|--walk-only|--keep [COMMAND]]
// --walk-only times the walk with its filter and the metadata reads, without the database.
// With --statements the pool holds one connection and the time of every statement is summed by
// its text (the ten costliest are printed). With --keep the database of the last run is left in
// place (its folder is printed), so that its rows can be compared between builds; a COMMAND after
// it is run through the shell after the rescan, followed by a third scan of the changed tree.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cpu_time.h"
#include "database/database.h"
#include "database/pool.h"
#include "db_ops/directories.h"
#include "platform/directory_enum.h"
#include "scanner/scan/run.h"
#include "support/sqlite.h"

namespace fs = std::filesystem;
namespace db = tessaro_lib::database;
namespace scan = tessaro_lib::scanner::scan;
namespace sql = tessaro_lib::support::sqlite;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, std::pair<double, long>> g_statements;

int on_profile(unsigned type, void*, void* stmt, void* ns) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  auto& slot = g_statements[text ? std::string(text).substr(0, 90) : std::string("?")];
  slot.first += static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e9;
  ++slot.second;
  return 0;
}

void print_statements() {
  std::vector<std::pair<std::string, std::pair<double, long>>> v(g_statements.begin(), g_statements.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  for (size_t i = 0; i < v.size() && i < 10; ++i) {
    std::string t = v[i].first;
    std::replace(t.begin(), t.end(), '\n', ' ');
    std::printf("  %8.3f s %8ld  %s\n", v[i].second.first, v[i].second.second, t.c_str());
  }
  g_statements.clear();
}

// Peak resident memory of the process so far (VmHWM), in MB.
double peak_rss_mb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return static_cast<double>(kb) / 1024.0;
}

struct NoSink final : scan::ScanProgressSink {
  tessaro_lib::support::Status report(const scan::ProgressSample&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_scan_admission DIR [RUNS=1]\n");
    return 2;
  }
  const std::string tree = fs::absolute(argv[1]).lexically_normal().string();
  const int runs = argc > 2 ? std::stoi(argv[2]) : 1;
  const bool statements = argc > 3 && std::string(argv[3]) == "--statements";
  const bool keep = argc > 3 && std::string(argv[3]) == "--keep";
  if (argc > 3 && std::string(argv[3]) == "--walk-only") {
    auto fsys = tessaro_lib::platform::linux_file_system();
    for (int run = 0; run < runs; ++run) {
      const auto t0 = Clock::now();
      scan::SubtreeWalk walk(fsys, scan::filter_of(tessaro_lib::scanner::filter::build_scan_filter(tree)), tree);
      long files = 0;
      while (auto ev = walk.next()) {
        if (auto* f = std::get_if<scan::FileFound>(&*ev)) {
          (void)fsys->stat_no_follow(f->path);
          ++files;
        }
      }
      std::printf("| walk only | %8.3f s | files=%ld |\n", std::chrono::duration<double>(Clock::now() - t0).count(),
                  files);
    }
    return 0;
  }
  for (int run = 0; run < runs; ++run) {
    const fs::path root = fs::temp_directory_path() / ("vx-bench-admission-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    db::InitOptions o;
    o.locations = db::RuntimeLocations::under(root, root / "webview");
    o.pool.background_sweeper = false;
    if (statements) {
      o.pool.max_size = 1;
      o.pool.min_idle = 1;
    }
    auto pool = db::init_database(o);
    if (!pool) {
      std::fprintf(stderr, "init failed: %s\n", pool.error().c_str());
      return 1;
    }
    if (statements) {
      auto c = (*pool)->get();
      if (!c) return 1;
      sqlite3_trace_v2(c->get().raw(), SQLITE_TRACE_PROFILE, on_profile, nullptr);
    }
    int64_t dir_id = 0;
    {
      auto c = (*pool)->get();
      if (!c) return 1;
      auto id = tessaro_lib::db_ops::insert_scan_directory(c->get(), tree, true);
      if (!id) {
        std::fprintf(stderr, "directory: %s\n", id.error().c_str());
        return 1;
      }
      dir_id = *id;
    }
    scan::ScanRuntime rt;
    rt.services.pool = *pool;
    rt.services.fs = tessaro_lib::platform::linux_file_system();
    NoSink sink;
    std::vector<const char*> steps{"cold scan", "unchanged rescan"};
    if (keep && argc > 4) steps.push_back("changed rescan");
    for (const char* step : steps) {
      if (std::string(step) == "changed rescan" && std::system(argv[4]) != 0) {
        std::fprintf(stderr, "command failed: %s\n", argv[4]);
        return 1;
      }
      std::optional<tessaro_lib::db_ops::ScanDirectory> d;
      {
        auto c = (*pool)->get();
        auto got = tessaro_lib::db_ops::get_scan_directory(c->get(), dir_id);
        if (!got || !*got) return 1;
        d = **got;
      }
      scan::ScanContext ctx;
      const auto t0 = Clock::now();
      const double cpu0 = cpu_seconds();
      auto stats = scan::scan_directory_in_process(rt, ctx, scan::InProcessRequest{&*d, {}, 0, 1}, sink);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!stats) {
        std::fprintf(stderr, "%s failed: %s\n", step, stats.error().c_str());
        return 1;
      }
      const double cpu = cpu_seconds() - cpu0;
      std::printf("| %-18s | %8.3f s | cpu %8.3f s | total=%u new=%u unchanged=%u errors=%u | %.1f us/file | peak %.0f MB |\n",
                  step, secs, cpu, stats->total_files, stats->new_files, stats->unchanged_files, stats->errors,
                  stats->total_files ? secs * 1e6 / stats->total_files : 0.0, peak_rss_mb());
      if (statements) print_statements();
    }
    if (keep && run + 1 == runs)
      std::printf("database kept in %s\n", root.c_str());
    else
      fs::remove_all(root);
  }
  return 0;
}
