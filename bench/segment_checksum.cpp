// What the footer checksum costs when an index's segments open: every managed file of an index
// directory opened through the managed directory as the engine opens it (footer read, checksum
// verified), against the footer read alone, and the whole index opened (meta, every segment,
// a searcher). Timed end-to-end run, not a micro-benchmark.
// Usage: bench_segment_checksum INDEX_DIR [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lumbra/src/directory/footer.h"
#include "lumbra/src/directory/managed_directory.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/src/index/index.h"

using namespace lumbra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s INDEX_DIR [--runs N]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  int runs = 5;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  auto mmap = MmapDirectory::open(dir);
  if (!mmap.ok()) return std::fprintf(stderr, "cannot open %s\n", dir.c_str()), 1;
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*mmap));
  if (!managed.ok()) return std::fprintf(stderr, "not an index: %s\n", dir.c_str()), 1;
  std::vector<Path> files;
  uint64_t bytes = 0;
  for (const auto& p : managed->managed_paths()) {
    std::error_code ec;
    // Segment files only: the meta file is written whole, without a footer.
    if (p == "meta.json" || !fs::exists(dir / p, ec)) continue;
    files.push_back(p);
    bytes += fs::file_size(dir / p);
  }
  std::vector<double> footer_only, verified, whole;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    for (const auto& p : files) {
      auto s = mmap->open_read(p);
      if (!s.ok() || !Footer::extract(*s).ok()) return std::fprintf(stderr, "footer of %s unreadable\n", p.c_str()), 1;
    }
    footer_only.push_back(ms_since(t));
    t = Clock::now();
    for (const auto& p : files)
      if (!managed->open_read(p).ok()) return std::fprintf(stderr, "%s refused at open\n", p.c_str()), 1;
    verified.push_back(ms_since(t));
    t = Clock::now();
    auto index = index::Index::open_in_dir(dir);
    if (!index.ok()) return std::fprintf(stderr, "index does not open\n"), 1;
    auto reader = index->reader();
    if (!reader.ok()) return std::fprintf(stderr, "reader does not open\n"), 1;
    whole.push_back(ms_since(t));
  }
  const double extra = median(verified) - median(footer_only);
  std::printf("files=%zu bytes=%llu runs=%d\n", files.size(), static_cast<unsigned long long>(bytes), runs);
  std::printf("| footer read (ms) | footer + checksum (ms) | checksum GB/s | whole index open with checksum (ms) |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| %.2f | %.2f | %.2f | %.2f |\n", median(footer_only), median(verified),
              extra > 0 ? static_cast<double>(bytes) / (extra * 1e6) : 0.0, median(whole));
  return 0;
}
