// Indexing throughput over a corpus of real files: lumbra with 1 and 4 indexing threads against
// SQLite FTS5 (bodies stored, and contentless), commit included in every time. Timed end-to-end
// run, not a micro-benchmark: the corpus is read into memory once, then every system indexes the
// same texts in the same process, back to back.
// Usage: bench_lumbra_index CORPUS_DIR [--runs N] [--max-files N] [--only NAME[,NAME...]]
//   names: lumbra-1, lumbra-4, lumbra-4x1, fts5, fts5-contentless
//   lumbra-4 feeds 4 threads from 4 caller threads; lumbra-4x1 feeds them from one caller.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "lumbra/base/utf8.h"
#include "lumbra/src/index/index.h"

using namespace lumbra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One corpus file held in memory. The vector of these must outlive every run, as the SQLite
// inserts bind pointers into its strings.
struct File {
  std::string path;
  std::string text;
};

// Text files only: unreadable, non-UTF-8 and NUL-holding files are skipped for every system alike.
std::vector<File> load_corpus(const fs::path& root, size_t max_files, size_t& skipped) {
  std::vector<fs::path> paths;
  std::error_code ec;
  // Errors go to ec instead of being thrown. A root that cannot be opened gives the end iterator
  // at once, hence an empty corpus, which main answers with exit code 1.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().string().find("/.debs") != std::string::npos) {
      // Without this the walk would still descend into the directory and test every entry below
      // it.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // Only the file's own name is tested for a leading dot, so files with plain names inside
    // hidden directories are still taken.
    if (it->is_regular_file(ec) && it->path().filename().string()[0] != '.') paths.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes max_files pick the same files, in the same
  // order, whenever the tree is the same.
  std::sort(paths.begin(), paths.end());
  std::vector<File> out;
  skipped = 0;
  for (const fs::path& p : paths) {
    // Counts accepted files only, so skipped ones do not use up the limit, and files beyond it are
    // neither read nor counted as skipped.
    if (out.size() >= max_files) break;
    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set and ends here. Reading through
    // istreambuf_iterator leaves the stream's flags alone, so an empty file passes and is kept.
    if (!in.good() && !in.eof()) {
      ++skipped;
      continue;
    }
    if (!is_valid_utf8(text) || text.find('\0') != std::string::npos) {
      ++skipped;
      continue;
    }
    out.push_back({p.string(), std::move(text)});
  }
  return out;
}

// CPU seconds of the whole process (all threads): steadier than wall time on a shared machine.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sums the regular files at every depth. Both runners call it after the writer or the connection
// is closed and before they delete the directory.
uint64_t dir_size(const fs::path& d) {
  uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(d))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Result of one system's run. The runner fills all but cpu, which main sets from the process
// counter around the call. When ok is false, error holds the reason and the figures are not used.
struct Outcome {
  double secs = 0;
  double cpu = 0;
  uint64_t bytes_on_disk = 0;
  bool ok = false;
  std::string error;
};

// Indexes all files into a fresh index, with the given number of indexing threads fed by the given
// number of callers. Creating the schema and the index is left out of secs; adding, committing and
// releasing the writer are in it. An early return leaves dir behind, and main then removes the
// whole base directory.
Outcome run_lumbra(const std::vector<File>& files, const fs::path& dir, size_t threads, size_t feeders) {
  Outcome o;
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto b = Schema::builder();
  TextOptions path = TextOptions::keyword();
  path.stored = true;
  const Field fpath = b.add_text_field("path", path);
  TextOptions body;
  // Positions are recorded because an FTS5 table keeps them by default too; without them lumbra
  // would do less work than the system it is compared with.
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  const Field fbody = b.add_text_field("body", body);
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir, schema);
  if (!index.ok()) {
    o.error = index.error().display();
    return o;
  }
  const auto t0 = Clock::now();
  {
    // The budget grows with the thread count, so 4 threads get 800 MB in total and each has the
    // same share as the single one.
    auto w = index->writer_with_num_threads(threads, 200'000'000ull * threads);
    if (!w.ok()) {
      o.error = w.error().display();
      return o;
    }
    auto& writer = *w.value();
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto feed = [&] {
      // The shared counter hands each index to exactly one feeder, without a lock. Feeders run
      // past the end by one step each, which the size test catches. Once an add fails, the others
      // stop before their next file.
      for (size_t i = next++; i < files.size() && !failed; i = next++) {
        StoredDoc d{{fpath, OwnedValue(files[i].path)}, {fbody, OwnedValue(files[i].text)}};
        if (!writer.add_document(d).ok()) failed = true;
      }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a feeder itself: 4 feeders are 3 pool threads plus
    // this one, and 1 feeder starts no thread at all.
    for (size_t t = 1; t < feeders; ++t) pool.emplace_back(feed);
    feed();
    // All feeders must be done before failed is judged and the commit is made, so that the commit
    // covers every document.
    for (auto& t : pool) t.join();
    if (failed) {
      o.error = "add_document failed";
      return o;
    }
    auto c = writer.commit();
    if (!c.ok()) {
      o.error = c.error().display();
      return o;
    }
  }
  o.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  o.bytes_on_disk = dir_size(dir);
  o.ok = true;
  fs::remove_all(dir);
  return o;
}

// Same corpus through one FTS5 table in one transaction. secs covers creating the table, the
// inserts, the commit and closing the database, but not opening it. With contentless set the table
// keeps only the index and not the texts.
Outcome run_fts5(const std::vector<File>& files, const fs::path& dir, bool contentless) {
  Outcome o;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db_path = dir / "fts.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries the message and still
    // has to be closed.
    o.error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return o;
  }
  const char* create = contentless ? "CREATE VIRTUAL TABLE t USING fts5(path, body, content='')"
                                   : "CREATE VIRTUAL TABLE t USING fts5(path, body)";
  const auto t0 = Clock::now();
  // Without the explicit BEGIN every insert would be a transaction of its own, and the time would
  // mostly be that of syncing to disk.
  bool ok = sqlite3_exec(db, create, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* ins = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t(path, body) VALUES (?, ?)", -1, &ins, nullptr) == SQLITE_OK;
  for (size_t i = 0; ok && i < files.size(); ++i) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, which holds because files
    // stays unchanged until the statement has been stepped.
    sqlite3_bind_text(ins, 1, files[i].path.data(), static_cast<int>(files[i].path.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, files[i].text.data(), static_cast<int>(files[i].text.size()), SQLITE_STATIC);
    ok = sqlite3_step(ins) == SQLITE_DONE;
    // A stepped statement must be reset before new values can be bound to it in the next turn.
    sqlite3_reset(ins);
  }
  // Must precede sqlite3_close, which refuses to close a connection with an open statement. If
  // preparing failed, ins is null and this does nothing.
  sqlite3_finalize(ins);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  // The message belongs to the connection, so it is copied into the string before the close.
  if (!ok) o.error = sqlite3_errmsg(db);
  sqlite3_close(db);
  o.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  o.bytes_on_disk = dir_size(dir);
  o.ok = ok;
  fs::remove_all(dir);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [--runs N] [--max-files N] [--only NAME[,NAME...]]\n", argv[0]);
    return 2;
  }
  int runs = 1;
  size_t max_files = SIZE_MAX;
  std::string only;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    // At least one run, so the loop below is entered whatever number is given.
    if (a == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--max-files") max_files = std::stoul(argv[i + 1]);
    else if (a == "--only") only = "," + std::string(argv[i + 1]) + ",";
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  size_t skipped = 0;
  const std::vector<File> files = load_corpus(argv[1], max_files, skipped);
  uint64_t bytes = 0;
  for (const File& f : files) bytes += f.text.size();
  std::printf("corpus: %zu files, %.1f MB of text (%zu skipped as unreadable or binary)\n", files.size(),
              double(bytes) / 1e6, skipped);
  if (files.empty()) return 1;

  const fs::path base = fs::temp_directory_path() / ("lumbra-index-bench-" + std::to_string(::getpid()));
  // One row of the comparison. The closures hold files and base by reference, so they may only be
  // called while main's locals live. Each has its own directory under base.
  struct System {
    std::string name;
    std::string note;
    std::function<Outcome()> run;
  };
  std::vector<System> systems = {
      {"lumbra-1", "1 indexing thread", [&] { return run_lumbra(files, base / "l1", 1, 1); }},
      {"lumbra-4", "4 indexing threads, 4 feeders", [&] { return run_lumbra(files, base / "l4", 4, 4); }},
      {"lumbra-4x1", "4 indexing threads, 1 feeder", [&] { return run_lumbra(files, base / "l4x1", 4, 1); }},
      {"fts5", "unicode61, bodies stored", [&] { return run_fts5(files, base / "f", false); }},
      {"fts5-contentless", "unicode61, content=''", [&] { return run_fts5(files, base / "fc", true); }},
  };
  std::map<std::string, std::vector<Outcome>> results;
  // Every round runs all chosen systems in turn, so a slow drift of the machine spreads over them
  // instead of hitting one system's runs together.
  for (int r = 0; r < runs; ++r) {
    for (const System& s : systems) {
      // Both the list and the name are wrapped in commas so that only whole names match:
      // ",lumbra-4x1," does not contain ",lumbra-4,".
      if (!only.empty() && only.find("," + s.name + ",") == std::string::npos) continue;
      // The CPU figure spans the whole call, including setup, measuring the directory and deleting
      // it, so it covers more than secs does.
      const double cpu0 = cpu_seconds();
      Outcome o = s.run();
      o.cpu = cpu_seconds() - cpu0;
      if (!o.ok) {
        std::fprintf(stderr, "%s failed: %s\n", s.name.c_str(), o.error.c_str());
        fs::remove_all(base);
        return 1;
      }
      std::printf("run %d  %-17s %7.2f s  %8.0f docs/s  %6.1f MB/s  index %7.1f MB  cpu %6.2f s  (%s)\n", r + 1,
                  s.name.c_str(), o.secs, double(files.size()) / o.secs, double(bytes) / 1e6 / o.secs,
                  double(o.bytes_on_disk) / 1e6, o.cpu, s.note.c_str());
      // Shows each result as soon as it is there, even when the output goes to a pipe or a file
      // and is buffered.
      std::fflush(stdout);
      results[s.name].push_back(o);
    }
  }
  if (runs > 1) {
    std::printf("\nmedian of %d runs:\n", runs);
    for (const System& s : systems) {
      auto it = results.find(s.name);
      // Systems left out by --only have no entry.
      if (it == results.end()) continue;
      std::vector<Outcome> v = it->second;
      std::sort(v.begin(), v.end(), [](const Outcome& a, const Outcome& b) { return a.secs < b.secs; });
      // With 3 runs this is index 1, the middle one; with 4 it is index 2, the slower of the two
      // middle ones. CPU time and index size are those of this same run, not medians of their own.
      const Outcome& m = v[v.size() / 2];
      std::printf("%-17s %7.2f s  %8.0f docs/s  %6.1f MB/s  index %7.1f MB  cpu %6.2f s  (spread %.2f..%.2f s)\n",
                  s.name.c_str(), m.secs, double(files.size()) / m.secs, double(bytes) / 1e6 / m.secs,
                  double(m.bytes_on_disk) / 1e6, m.cpu, v.front().secs, v.back().secs);
    }
  }
  fs::remove_all(base);
  return 0;
}
