// One main database for the binary (the pool is process-wide); each test gets its own data folder,
// so its duplicate cache starts empty, and its own Trash under XDG_DATA_HOME.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/database.h"
#include "database/locations.h"
#include "duplicate_cache/duplicate_cache.h"
#include "ext_registry.h"
#include "support/sqlite.h"
#include "tests/fixtures/suite_database.h"

namespace duptest {

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
namespace dc = tessaro_lib::duplicate_cache;
namespace database = tessaro_lib::database;

// Returns a reference to one path shared by every source file that includes the header, since a
// static local of an inline function exists once per program. It stays empty until the first suite
// starts, so it also serves as the "already started" flag.
inline fs::path& suite_root() {
  static fs::path r;
  return r;
}

class DupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest calls this once for each suite built on the fixture; a root that is already set
    // keeps a later suite from starting the database again.
    if (!suite_root().empty()) return;
    suite_root() = vx_test::start_suite_database("vx_dup_");
    // Removal waits for process exit because later suites still use the root. The static path was
    // constructed before this registration, so it is still alive when the handler runs, and the
    // error_code overload reports a failed removal without throwing.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(suite_root(), ec);
    });
  }
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = suite_root() / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "files");
    // Only data_dir changes; the other locations go back in as they were read.
    auto loc = database::current_locations();
    loc.data_dir = dir / "data";
    database::install_locations(loc);
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    // The rows outlive the test that added them, so they are cleared before each test, not in
    // TearDown, which deletes just the folder.
    main_exec("DELETE FROM file_tags; DELETE FROM file_fts_tasks; DELETE FROM files;");
    // Extensions are keyed without a dot, the form add_row stores.
    tessaro_lib::ext_registry::replace_cache({{"png", {"png", "image", ""}},
                                              {"jpg", {"jpg", "image", ""}},
                                              {"psd", {"psd", "design", ""}},
                                              {"docx", {"docx", "word", ""}},
                                              {"txt", {"txt", "text", ""}}});
  }
  void TearDown() override { fs::remove_all(dir); }

 public:
  static void main_exec(const std::string& q, const sql::Params& p = {}) { vx_test::pooled_exec(q, p); }

 protected:
  static std::int64_t main_i64(const std::string& q, const sql::Params& p = {}) {
    auto c = database::get_connection();
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a
    // result cannot do. A failed query records the failure and yields -1.
    EXPECT_TRUE(c.ok());
    auto r = sql::query_i64(c->get(), q, p);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : -1;
  }
  static sql::Connection write_conn() {
    auto c = dc::open_write_connection();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return std::move(c).value();
  }
  static std::int64_t cache_i64(const std::string& q, const sql::Params& p = {}) {
    auto c = write_conn();
    auto r = sql::query_i64(c, q, p);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : -1;
  }

  // A file on disk and its active row; the row id.
  std::int64_t add_file(const std::string& rel, const std::string& bytes, std::int64_t created = 100,
                        std::int64_t modified = 100) {
    const fs::path p = dir / "files" / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the row is added.
    std::ofstream(p, std::ios::binary) << bytes;
    return add_row(p.string(), static_cast<std::int64_t>(bytes.size()), created, modified);
  }
  // Touches no disk, so the path need not exist. Every row gets the same file_hash, 'h'; tests
  // that need distinct hashes must set them.
  static std::int64_t add_row(const std::string& path, std::int64_t size, std::int64_t created = 100,
                              std::int64_t modified = 100) {
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    const std::string name = fs::path(path).filename().string();
    std::string ext = fs::path(path).extension().string();
    // extension() keeps the dot: "a.tar.gz" gives ".gz", stored as "gz". Case is left as it is,
    // and a name without an extension stores an empty text.
    if (!ext.empty()) ext.erase(0, 1);
    auto r = c->get().execute(
        "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, "
        "state_version) VALUES (?1, ?2, ?3, ?4, 'h', ?5, ?6, 0, 1)",
        {path, name, ext, size, created, modified});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // SQLite keeps the last rowid per connection, so it must be read from the one that ran the
    // insert.
    return c->get().last_insert_rowid();
  }
  std::string path_of(const std::string& rel) const { return (dir / "files" / rel).string(); }

  fs::path dir;
};

// Deterministic bytes of a given length.
inline std::string bytes_of(std::size_t n, unsigned seed) {
  // The bytes come from a sequential generator, so with one seed a shorter result is a prefix of a
  // longer one. Unsigned arithmetic wraps by definition, which keeps the output the same on each
  // run.
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after very few
    // steps. With seed 0, x goes from 1 to 0x41C67EA6 and the first byte is 0xC6.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace duptest
