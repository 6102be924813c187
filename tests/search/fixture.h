// One database per test binary (the pool is process-wide) and a small main index with the main
// index's schema, built with the engine directly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/locations.h"
#include "fts_engine/engine.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "scanner/tokenizer/analyzer.h"
#include "support/sqlite.h"
#include "tests/fixtures/suite_database.h"

namespace searchtest {

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
namespace database = tessaro_lib::database;

// The process id keeps test binaries that run side by side in separate folders. The path is built
// on the first call and shared by reference after that.
inline fs::path& root() {
  static fs::path r = fs::temp_directory_path() / ("vx_search_" + std::to_string(::getpid()));
  return r;
}

class DbTest : public ::testing::Test {
 protected:
  // Runs once for each suite, but only the first one past the flag does the work; later suites in
  // the process reuse the installed pool.
  static void SetUpTestSuite() {
    if (pool_ready()) return;
    fs::remove_all(root());
    fs::create_directories(root());
    // Each test runs in a process of its own: without this every one left its database behind.
    std::atexit([] {
      // The overload with an error code does not throw: an exception leaving an exit handler would
      // end the process through std::terminate.
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    // Must come before the options are filled, since current_locations() reads back what is
    // installed here.
    database::install_locations(database::RuntimeLocations::under(root(), root() / "wv"));
    database::InitOptions opts;
    opts.locations = database::current_locations();
    opts.pool.background_sweeper = false;
    auto pool = database::init_database(opts);
    ASSERT_TRUE(pool.ok()) << pool.error();
    database::install_pool(*pool);
    // Set last, so that a failed assertion above leaves it false and the next suite starts over
    // from an emptied folder.
    pool_ready() = true;
  }
  static bool& pool_ready() {
    static bool ready = false;
    return ready;
  }
  void SetUp() override {
    // Clearing the sequence row too makes file ids start from 1 again. Tags and scan folders are
    // not touched here.
    exec("DELETE FROM file_tags; DELETE FROM file_fts_tasks; DELETE FROM files; DELETE FROM search_history; "
         "DELETE FROM sqlite_sequence WHERE name = 'files';");
  }
  static void exec(const std::string& q, const sql::Params& p = {}) { vx_test::pooled_exec(q, p); }
  // The extension is what follows the last dot of the name: "/a/b.tar.gz" gives "gz", and a name
  // without a dot gives NULL. A path without a slash is its own name.
  static std::int64_t add_file(const std::string& path, std::int64_t modified_at, std::optional<std::int64_t> id = {},
                               const char* status = "active") {
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const auto dot = name.rfind('.');
    sql::Params p{path, name, dot == std::string::npos ? sql::Value() : sql::Value(name.substr(dot + 1)), modified_at,
                  status};
    std::string q =
        "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, status"
        ", path_pinyin, filename_pinyin";
    // One timestamp, ?4, fills all three time columns, and the pinyin columns repeat the path and
    // the name. The id is ?6, so it has to be appended after the five common values.
    q += id ? ", id) VALUES (?1, ?2, ?3, 10, 'h', ?4, ?4, ?4, ?5, ?1, ?2, ?6)" : ") VALUES (?1, ?2, ?3, 10, 'h', ?4, ?4, ?4, ?5, ?1, ?2)";
    if (id) p.emplace_back(*id);
    auto r = c->get().execute(q, p);
    EXPECT_TRUE(r.ok()) << r.error();
    // The row id is kept per connection, so it is read from the one that ran the insert.
    return c->get().last_insert_rowid();
  }
  static std::int64_t tag_id(const std::string& name) {
    auto c = database::get_connection();
    auto r = sql::query_i64(c->get(), "SELECT id FROM tags WHERE name = ?", {name});
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? *r : -1;
  }
};

struct TestDoc {
  std::uint64_t file_id = 0;
  std::string path;
  std::optional<std::string> content;  // absent: a document with names only
  std::uint64_t modified_time = 0;
};

class MainIndex {
 public:
  // Starts from an emptied folder, so an index left there by an earlier run or test case is gone.
  explicit MainIndex(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto idx = lumbra::index::Index::open_or_create(dir, fields_.schema);
    EXPECT_TRUE(idx.ok());
    index_.emplace(std::move(*idx));
    tessaro_lib::scanner::tokenizer::register_main_analyzers(index_->tokenizers());
    auto w = index_->writer_with_num_threads(1, 50'000'000);
    EXPECT_TRUE(w.ok());
    writer_ = std::move(*w);
    auto r = index_->reader();
    EXPECT_TRUE(r.ok());
    reader_ = *r;
  }
  // The document the program writes for the file.
  void add(const TestDoc& d) {
    namespace fe = tessaro_lib::fts_engine;
    const std::string name = d.path.substr(d.path.find_last_of('/') + 1);
    // The builders take 32 bits. An id of 4294967301 becomes 5 here, and the loop below puts the
    // full value back into the document.
    const auto id = static_cast<std::uint32_t>(d.file_id);
    const std::uint64_t size = d.content ? d.content->size() : 0;
    lumbra::StoredDoc doc =
        d.content ? fe::build_content_document(fields_, 1, id, name, d.path, d.modified_time, size, *d.content)
                  : fe::build_metadata_document(fields_, 1, id, name, d.path, d.modified_time, size);
    // A test may give an id past 32 bits, as a damaged document could hold.
    for (auto& [field, value] : doc)
      if (field == fields_.file_id) value = lumbra::OwnedValue(d.file_id);
    // A failed assertion leaves only this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(writer_->add_document(std::move(doc)).ok());
  }
  // Segments stay as committed: a test that needs many of them cannot have a merge join them.
  void keep_segments() { writer_->set_merge_policy(std::make_shared<lumbra::indexer::NoMergePolicy>()); }
  // The reader is reloaded after the commit, so a searcher taken from here on sees the added
  // documents.
  void commit() {
    ASSERT_TRUE(writer_->commit().ok());
    ASSERT_TRUE(reader_->reload().ok());
  }
  std::shared_ptr<const lumbra::index::Searcher> searcher() const { return reader_->searcher(); }

 private:
  // Declared first because the constructor needs the schema to open the index. Members go in
  // reverse order, so reader and writer are released before the index.
  const tessaro_lib::fts_engine::FileIndexFields fields_ = tessaro_lib::fts_engine::build_file_schema();
  std::optional<lumbra::index::Index> index_;
  std::unique_ptr<lumbra::index::IndexWriter> writer_;
  std::shared_ptr<lumbra::index::IndexReader> reader_;
};

}  // namespace searchtest
