// New-word mining throughput over the file names of a corpus: every file under CORPUS_DIR becomes
// an active `files` row of a fresh database; then, in the same run, the bare pass (the miner's
// SELECT and one precise cut of each name) and a whole mining run (`mine_new_words`, written in
// one transaction). Documents per second for both.
//   bench_miner CORPUS_DIR [--runs N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.h"
#include "database/database.h"
#include "database/locations.h"
#include "miner/engine/mine.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/sqlite.h"

namespace fs = std::filesystem;
namespace db = tessaro_lib::database;
namespace sql = tessaro_lib::support::sqlite;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_miner CORPUS_DIR [--runs N]\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  int runs = 3;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

  const fs::path root = fs::temp_directory_path() / ("vx_bench_miner_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  if (!start_bench_database(root)) return 1;
  tessaro_lib::scanner::tokenizer::bootstrap_dictionary(fs::path(argv[0]).parent_path().parent_path() / "bin");

  std::size_t rows = 0;
  {
    auto conn = db::get_connection();
    auto tx = sql::Transaction::begin(conn->get());
    for (const auto& e : fs::recursive_directory_iterator(corpus)) {
      if (!e.is_regular_file()) continue;
      const std::string path = e.path().string();
      auto r = conn->get().execute(
          "INSERT INTO files (path, filename, extension, file_hash, created_at, modified_at, accessed_at) "
          "VALUES (?1, ?2, ?3, 'h', 1, 1, 1)",
          {path, e.path().filename().string(), e.path().extension().string()});
      if (r.ok()) ++rows;
    }
    if (!tx->commit().ok()) return 1;
  }
  if (rows == 0) {
    std::fprintf(stderr, "no files under %s\n", corpus.c_str());
    return 1;
  }
  std::printf("documents: %zu\n", rows);
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    std::size_t pieces = 0;
    {
      auto conn = db::get_connection();
      auto names = sql::query_all<std::string>(conn->get(), "SELECT filename, path FROM files WHERE status = 'active'",
                                               {}, [](sql::Statement& st) { return st.get_text(0); });
      for (const auto& n : *names) pieces += tessaro_lib::scanner::tokenizer::cut_precise(n).size();
    }
    const double bare = std::chrono::duration<double>(Clock::now() - t0).count();
    // Each run starts from no knowledge, as the first run over a library does.
    {
      auto conn = db::get_connection();
      (void)conn->get().execute_batch("DELETE FROM entity_daily_stats; DELETE FROM entity_contexts; "
                                      "DELETE FROM entity_aliases; DELETE FROM knowledge_entities; "
                                      "DELETE FROM knowledge_reindex_tasks;");
    }
    t0 = Clock::now();
    auto st = tessaro_lib::miner::engine::mine_new_words();
    const double mine = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st.ok()) {
      std::fprintf(stderr, "mining failed: %s\n", st.error().c_str());
      return 1;
    }
    auto conn = db::get_connection();
    auto entities = sql::query_i64(conn->get(), "SELECT COUNT(*) FROM knowledge_entities");
    std::printf("run %d: bare pass %.3f s (%.0f docs/s, %zu pieces) | mine_new_words %.3f s (%.0f docs/s, %lld entities)\n",
                run + 1, bare, rows / bare, pieces, mine, rows / mine,
                static_cast<long long>(entities.ok() ? *entities : -1));
  }
  fs::remove_all(root);
  return 0;
}
