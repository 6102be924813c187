// The phone download's own side of a transfer, without the data channel: the preparation (scope,
// open below the folder, identity checks), 16 KiB chunks hashed as they go, and the check after
// the last chunk, over a file of the 52,428,800-byte cap. The ceiling the channel's rate is
// measured against.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench_db.h"
#include "mobile_access/download.h"
#include "support/hash.h"
#include "support/sqlite.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;

namespace {

// Builds the file, its database rows, the grant and the source in that order, as each step uses
// the one before. Folder id 1 must agree in the scan_directories row, the file's managed_dir_id
// and the grant.
struct Fixture {
  fs::path root, folder;
  records::Grant grant;
  mobile_download::DownloadSource source;
  std::shared_ptr<platform::FileIdentitySource> files = platform::make_linux_file_identity_source();
  Fixture() {
    root = fs::temp_directory_path() / ("vx_bench_phone_" + std::to_string(::getpid()));
    fs::remove_all(root);
    folder = root / "granted";
    fs::create_directories(folder);
    const auto file = folder / "cap.bin";
    {
      // The inner block closes the stream, so the file is complete before its size is checked.
      // Fifty blocks of 1,048,576 bytes make 52,428,800, the size stored in the files row.
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, 'v');
      for (int k = 0; k < 50; ++k) out << block;
    }
    if (!start_bench_database(root / "runtime")) std::abort();
    auto conn = database::get_connection();
    (void)conn->get().execute("INSERT INTO scan_directories (id, path, enabled) VALUES (1, ?, 1)", {folder.string()});
    (void)conn->get().execute(
        "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, "
        "managed_dir_id) VALUES (?, 'cap.bin', 'bin', 52428800, 'h', 0, 0, 0, 1)",
        {file.string()});
    // The database assigns the file's id, so it is read back by path.
    const auto id = *support::sqlite::query_i64(conn->get(), "SELECT id FROM files WHERE path = ?", {file.string()});
    grant = records::Grant{"u", "d", "https://s", true, false, {{1, folder.string()}}};
    auto s = mobile_download::check_size(*files, id, file.string(), folder.string());
    if (!s) std::abort();
    source = *s;
  }
  ~Fixture() { fs::remove_all(root); }
};

// Built on the first call and removed at program exit. The benchmark calls it before its timed
// loop, so writing the file is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DownloadCapFile(benchmark::State& state) {
  auto& f = fixture();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Opening is repeated for each iteration, so preparation counts towards the time.
    auto p = mobile_download::open_for_transfer(*f.files, f.grant, f.source, "t-1", nullptr);
    if (!p) state.SkipWithError(p.error().c_str());
    support::hash::Digest sha(support::hash::Digest::Kind::Sha256);
    for (;;) {
      // An empty chunk marks the end; at 16 KiB each, the file takes 3200 chunks before it.
      auto chunk = mobile_download::read_chunk(*p);
      if (!chunk || chunk->empty()) break;
      sha.update(*chunk);
      bytes += chunk->size();
    }
    benchmark::DoNotOptimize(sha.finish());
    if (!mobile_download::verify_after_transfer(f.grant, *p)) state.SkipWithError("changed");
  }
  // The bytes of all iterations are summed, from which the library derives the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DownloadCapFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
