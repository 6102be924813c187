// A name index of a million files, as the program builds it (its schema and analyzers, metadata
// documents): segment count while bulk indexing with the engine's merges, commit time as the
// index grows, and peak memory against the writer's budget. Timed end-to-end run.
// Usage: bench_lumbra_names [--files N] [--threads N] [--budget MB] [--commit-every N] [--dir DIR] [--paths FILE]
// --paths: the files of a list (one path a line, in the scan's order, as `find TREE -type f`
// prints them) as the program adds empty ones: each replaces its file id's document, and one of
// a plain-text type carries its empty content.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumbra/src/index/index.h"
#include "src/fts_engine/engine.h"
#include "src/scanner/parsers/extract.h"
#include "src/scanner/tokenizer/analyzer.h"

using namespace lumbra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Segments with files on disk (merges in flight included): one id per ".idx" file.
size_t segments_on_disk(const fs::path& dir) {
  // Several files can belong to one segment, so names are cut at their first dot and the set keeps
  // one copy of each id: "ab12.idx" and "ab12.body.idx" count as one segment.
  std::set<std::string> ids;
  std::error_code ec;
  // Files come and go while merges run, so the walk uses the error_code forms. An error ends the
  // walk with the count so far, where a throw inside the sampler thread would terminate the
  // program.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() > 4 && n.ends_with(".idx")) ids.insert(n.substr(0, n.find('.')));
  }
  return ids.size();
}

// Reads one figure from the process status. The key must include its colon, because the number is
// parsed from the text right after it: "VmHWM:   2048 kB" gives 2048, as stol skips leading blanks
// and stops at the unit. The result is 0 when no line starts with the key.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  return 0;
}

// The synthetic corpus mixes English and Chinese words, so the analyzers cut both. Words are
// picked by remainder of the list's length, so adding or removing one changes the generated names.
const char* const kWords[] = {"report", "budget", "photo", "holiday", "invoice", "draft", "notes", "summary", "scan",
                              "letter", "backup", "project", "meeting", "plan", "music", "video", "thesis", "chapter",
                              "design", "sketch", "recipe", "travel", "ticket", "contract", "resume", "slides",
                              "data", "export", "final", "old", "new", "copy", "家庭", "照片", "报告", "会议", "旅行"};
const char* const kExts[] = {"pdf", "docx", "xlsx", "jpg", "png", "txt", "md", "mp3", "mp4", "zip", "pptx", "csv"};

}  // namespace

int main(int argc, char** argv) {
  size_t files = 1'000'000, threads = 4, budget_mb = 96, commit_every = 50'000;
  fs::path dir = fs::temp_directory_path() / ("lumbra-names-" + std::to_string(::getpid()));
  fs::path paths_file;
  // Flags and values are read in pairs. A commit interval of 0 is raised to 1, because the
  // indexing loop takes a remainder by it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") files = std::stoul(argv[i + 1]);
    else if (a == "--threads") threads = std::stoul(argv[i + 1]);
    else if (a == "--budget") budget_mb = std::stoul(argv[i + 1]);
    else if (a == "--commit-every") commit_every = std::max<size_t>(1, std::stoul(argv[i + 1]));
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--paths") paths_file = argv[i + 1];
    else return std::fprintf(stderr, "unknown flag %s\n", a.c_str()), 2;
  }
  std::vector<std::string> paths;
  // With a path list, --files is only a cap, and the count then becomes the number of paths read:
  // a cap of 1000 with 300 non-empty lines indexes 300 files. Blank lines do not count towards it.
  if (!paths_file.empty()) {
    std::ifstream in(paths_file);
    for (std::string line; std::getline(in, line) && paths.size() < files;)
      if (!line.empty()) paths.push_back(std::move(line));
    if (paths.empty()) return std::fprintf(stderr, "no paths in %s\n", paths_file.c_str()), 2;
    files = paths.size();
  }
  // Whatever the directory held is deleted here, and the directory itself is removed at the end,
  // so --dir must name one that can be lost.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto fields = tessaro_lib::fts_engine::build_file_schema();
  auto index = index::Index::create_in_dir(dir, fields.schema);
  if (!index.ok()) return std::fprintf(stderr, "%s\n", index.error().display().c_str()), 1;
  tessaro_lib::scanner::tokenizer::register_main_analyzers(index->tokenizers());
  // The writer takes its budget in bytes: 96 becomes 100,663,296.
  auto writer = index->writer_with_num_threads(threads, budget_mb * 1024 * 1024);
  if (!writer.ok()) return std::fprintf(stderr, "%s\n", writer.error().display().c_str()), 1;
  // The high-water mark does not fall as memory is freed, so it has to be read before the first
  // document is added to show what start-up had already used.
  const long hwm_before = status_kb("VmHWM:");

  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  // Anonymous memory apart from the mapped segment files that merges read (both count in VmHWM).
  std::atomic<long> anon_most{0}, file_most{0};
  // Only the sampler appends to this plain vector, and the main thread reads it after the join, so
  // it needs no lock.
  std::vector<std::pair<double, size_t>> trace;
  const auto t0 = Clock::now();
  // The sampler is the only thread that stores the maxima, so a separate load and store lose no
  // update. A peak that falls between two samples goes unseen.
  std::thread sampler([&] {
    while (!done) {
      const size_t n = segments_on_disk(dir);
      most = std::max(most.load(), n);
      anon_most = std::max(anon_most.load(), status_kb("RssAnon:"));
      file_most = std::max(file_most.load(), status_kb("RssFile:"));
      trace.emplace_back(std::chrono::duration<double>(Clock::now() - t0).count(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // The fixed seed makes each run draw the same sequence of numbers.
  std::mt19937 rng(1000000);
  const size_t nw = std::size(kWords), ne = std::size(kExts);
  std::vector<double> commit_ms;
  std::vector<size_t> committed_segments;
  int64_t dir_id = 0;
  std::string last_dir;
  for (size_t i = 0; i < files; ++i) {
    lumbra::StoredDoc doc;
    if (!paths.empty()) {
      const std::string& path = paths[i];
      const size_t slash = path.rfind('/');
      const std::string name = path.substr(slash + 1), parent = path.substr(0, slash);
      // A new folder number starts whenever the parent differs from the previous path's, which is
      // why the list must keep files of a folder together: /a/x, /a/y, /b/z get 1, 1, 2.
      if (parent != last_dir) last_dir = parent, ++dir_id;
      const size_t dot = name.rfind('.');
      const bool text =
          dot != std::string::npos && tessaro_lib::scanner::parsers::is_plain_text_ext(std::string_view(name).substr(dot + 1));
      // Ids start at 1 here. The document and the delete term must use the same id, or the
      // replacement would hit another file's document.
      const auto file_id = uint32_t(i + 1);
      doc = text ? tessaro_lib::fts_engine::build_content_document(fields, dir_id, file_id, name, path, 1'700'000'000 + i,
                                                                   0, std::string())
                 : tessaro_lib::fts_engine::build_metadata_document(fields, dir_id, file_id, name, path,
                                                                    1'700'000'000 + i, 0);
      (*writer)->delete_term(Term::from_field_u64(fields.file_id, file_id));
    } else {
      // The number repeats every 977 files, so names share terms: file 978 ends in "_1" before its
      // extension.
      const std::string name = std::string(kWords[rng() % nw]) + "-" + kWords[rng() % nw] + "_" +
                               std::to_string(i % 977) + "." + kExts[rng() % ne];
      const std::string path = "/home/user/" + std::string(kWords[rng() % nw]) + "/" + std::to_string(i / 500) + "/" +
                               kWords[rng() % nw] + "/" + name;
      // Directory ids advance every 50,000 files, independently of the folders in the path: file
      // 49,999 has id 1 and file 50,000 has id 2.
      doc = tessaro_lib::fts_engine::build_metadata_document(fields, 1 + int64_t(i / 50'000), uint32_t(i), name, path,
                                                             1'700'000'000 + i, 1000 + i % 100'000);
    }
    if (auto r = (*writer)->add_document(std::move(doc)); !r.ok())
      return std::fprintf(stderr, "add: %s\n", r.error().display().c_str()), 1;
    // The last file also commits, so no tail stays uncommitted: 120,000 files at an interval of
    // 50,000 commit after 50,000, 100,000 and 120,000.
    if ((i + 1) % commit_every == 0 || i + 1 == files) {
      const auto c0 = Clock::now();
      if (auto r = (*writer)->commit(); !r.ok()) return std::fprintf(stderr, "commit: %s\n", r.error().display().c_str()), 1;
      commit_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
      // The segment list is loaded after the commit's time is taken, so reading it does not count.
      // A failed load is recorded as 0.
      auto metas = index->load_metas();
      committed_segments.push_back(metas.ok() ? metas->segments.size() : 0);
    }
  }
  (*writer)->wait_merging_threads();
  // Taken after the merges finish, so the names per second include their cost, but before the
  // sampler is stopped, which can take another 100 ms.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  const size_t committed_end = index->load_metas().ok() ? index->load_metas()->segments.size() : 0;
  writer->reset();

  std::printf("%zu names, %zu threads, budget %zu MiB, commit every %zu: %.1f s (%.0f names/s)\n", files, threads,
              budget_mb, commit_every, secs, double(files) / secs);
  std::printf("segments on disk over time:");
  for (size_t i = 0; i < trace.size(); i += std::max<size_t>(1, trace.size() / 15))
    std::printf(" %.0fs:%zu", trace[i].first, trace[i].second);
  std::printf("\nsegments: at most %zu on disk (merges in flight included), at most %zu committed, %zu at the end\n",
              most.load(), *std::max_element(committed_segments.begin(), committed_segments.end()), committed_end);
  // Compares the mean of the first three commits with that of the last three. With 20 commits
  // these are 0 to 2 and 17 to 19; with fewer than six the two groups overlap. A ratio near 1
  // means commits did not slow down as the index grew.
  const size_t k = std::min<size_t>(3, commit_ms.size());
  double first = 0, last = 0;
  for (size_t i = 0; i < k; ++i) first += commit_ms[i] / k, last += commit_ms[commit_ms.size() - 1 - i] / k;
  std::printf("commit time: first %zu %.0f ms, last %zu %.0f ms (last / first %.2f); slowest %.0f ms\n", k, first, k, last,
              last / first, *std::max_element(commit_ms.begin(), commit_ms.end()));
  const double peak_mb = double(status_kb("VmHWM:")) / 1024.0;
  std::printf("peak RSS %.0f MiB (%.0f MiB before the writer), %.2fx the budget; sampled every 0.1 s: anonymous at most"
              " %.0f MiB, mapped files at most %.0f MiB\n",
              peak_mb, double(hwm_before) / 1024.0, peak_mb / double(budget_mb), double(anon_most) / 1024.0,
              double(file_most) / 1024.0);
  fs::remove_all(dir);
  return 0;
}
