/*
 * Runs the application's start-up against temporary root directories, and checks the index
 * lifecycle helpers with fakes held in memory. The setup tests share the process-wide database
 * pool and log sinks, so a test that leaves a pool behind, or needs a fresh one, installs a null
 * pool before the next start-up. The full start-up leaves threads running and is therefore checked
 * in a child process, whose exit code carries the result back. The index tests clear a real
 * directory on disk, and compare hand-written segment documents with rows in a real database.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "config/config.h"
#include "ext_registry.h"
#include "db_fixture.h"
#include "index_lifecycle/index_lifecycle.h"
#include "lib/app.h"
#include "platform/fake/fake_shell.h"
#include "setup.h"
#include "support/log.h"

using namespace dbtest;
namespace il = tessaro_lib::index_lifecycle;

namespace {

// Keeps the text of each log record for later prefix searches. Both methods take the mutex,
// because the start-up's threads may log while a test is reading.
struct Lines : support::log::Sink {
  std::mutex mu;
  std::vector<std::string> all;
  void write(const support::log::Record& r) override {
    std::lock_guard<std::mutex> lk(mu);
    all.emplace_back(r.message);
  }
  bool has_prefix(const std::string& p) {
    std::lock_guard<std::mutex> lk(mu);
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    for (auto& l : all)
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }
};

// The document number is the index into docs and is not range-checked, so callers must stay below
// doc_count().
struct FakeSegment : il::IdentitySegment {
  struct Doc {
    bool alive;
    std::optional<std::uint64_t> file_id;
    il::StoredIdentity stored;
  };
  std::vector<Doc> docs;
  std::uint32_t doc_count() const override { return static_cast<std::uint32_t>(docs.size()); }
  bool is_alive(std::uint32_t d) const override { return docs[d].alive; }
  std::optional<std::uint64_t> file_id(std::uint32_t d) const override { return docs[d].file_id; }
  support::Result<il::StoredIdentity> load(std::uint32_t d) override { return docs[d].stored; }
};

// Every call builds new segments from copies of the stored documents, so one index can be checked
// several times with different limits.
struct FakeIndex : il::IdentityIndex {
  std::vector<std::vector<FakeSegment::Doc>> segments;
  support::Result<std::vector<std::unique_ptr<il::IdentitySegment>>> open_segments() override {
    std::vector<std::unique_ptr<il::IdentitySegment>> out;
    for (auto& s : segments) {
      auto seg = std::make_unique<FakeSegment>();
      seg->docs = s;
      out.push_back(std::move(seg));
    }
    return out;
  }
};

}  // namespace

TEST(Setup, FatalStepsStopStartUp) {
  TempRoot root;
  // A regular file stands where the data directory belongs, so creating that directory has to
  // fail.
  std::ofstream(root.path() / "data") << "not a directory";
  setup::SetupContext ctx;
  ctx.runtime_root = root.path();
  auto r = setup::setup_app(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to initialize database pool: \"Failed to create data directory: ", 0), 0u) << r.error();
  // The failed creation is remembered and answered as an error at every later use.
  auto conn = database::get_connection();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), r.error());
  database::install_pool(nullptr);  // forget the failed creation

  // The profile now lies below the same regular file and cannot be created either. The data
  // directory is still blocked too, so getting the WebView error here shows that the profile is
  // prepared before the database pool.
  ctx.paths.webview_profile = root.path() / "data" / "webview";
  r = setup::setup_app(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("failed to prepare WebView profile ", 0), 0u) << r.error();
}

// The start-up order's checks; ASSERTs return early, and the caller reads the failures.
static void check_start_up_order(const fs::path& root) {
  auto lines = std::make_shared<Lines>();
  support::log::install("debug", {lines});
  setup::SetupContext ctx;
  ctx.runtime_root = root;
  ctx.silent_start = true;
  auto r = setup::setup_app(ctx);
  // The sink is removed before the first ASSERT, which may return early; otherwise a failed
  // start-up would leave it installed.
  support::log::uninstall();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(root / "data" / "vornix.db"));
  EXPECT_TRUE(fs::is_directory(root / "webview"));
  EXPECT_TRUE(config::current_config().close_to_tray);  // the loaded record, not the defaults
  EXPECT_TRUE(lines->has_prefix("[APP] Runtime ready: base=\"" + root.string() + "\""));
  EXPECT_TRUE(lines->has_prefix("[INIT] App startup complete: watched_dirs=0, recent_watcher_scheduled=true, "
                                "incoming_watcher_scheduled=false, daemon_mode=true"));
  EXPECT_TRUE(lines->has_prefix("[INIT] Found 0 directories to watch"));
  EXPECT_TRUE(ext_registry::lookup_entry("pdf").has_value());  // registry loaded into memory

  auto conn = std::move(database::get_connection()).value();
  auto& c = conn.get();
  // The setting reads as on before this function has stored a value for it.
  EXPECT_TRUE(setup::incoming_watcher_enabled(c));
  // Only the exact text "true" switches the watcher on; "TRUE" counts as off.
  for (auto [value, on] : {std::pair{"false", false}, {"TRUE", false}, {"true", true}}) {
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO settings VALUES ('incoming.enabled', ?1)", {value}).ok());
    EXPECT_EQ(setup::incoming_watcher_enabled(c), on) << value;
  }
}

// Without a shell nothing stops the services and threads the start-up leaves running, and the
// process's destructors then ran under them (an abort at exit, now and then). The checks run in
// a child that leaves without them; its failures are its exit code and its output.
TEST(Setup, RunsTheStartUpOrderOnAFreshRoot) {
  TempRoot root;
  // The parent does not see assertions that fail in the child, so HasFailure() is turned into the
  // exit code. The flush comes first because std::_Exit need not write out buffered output, and
  // the failure messages could be lost.
  EXPECT_EXIT(
      {
        check_start_up_order(root.path());
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IndexLifecycle, ClearingTheRuntimeIndexDirectory) {
  TempRoot root;
  const auto dir = root.path() / "fts";
  EXPECT_EQ(il::clear_runtime_fts_dir(dir)->debug_text(), "Absent");
  // The subdirectory makes the directory non-empty, so the removal has to be recursive.
  fs::create_directories(dir / "x");
  EXPECT_EQ(il::clear_runtime_fts_dir(dir)->debug_text(), "Removed");
  EXPECT_FALSE(fs::exists(dir));

  fs::create_directories(dir);
  // Takes the place of the real removal and always reports the directory as busy, which forces the
  // fallback of moving it aside under a new name.
  auto fail = [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
  auto q = il::clear_runtime_fts_dir(dir, fail);
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q->kind, il::FtsDirClearOutcome::Kind::Quarantined);
  const auto name = q->new_path.filename().string();
  EXPECT_EQ(name.rfind("fts.quarantine-", 0), 0u);
  // The quarantine name ends in the process id: with id 4321, the text after the last dash is
  // "4321".
  EXPECT_EQ(name.substr(name.rfind('-') + 1), std::to_string(::getpid()));
  EXPECT_TRUE(fs::is_directory(q->new_path));
  EXPECT_EQ(q->debug_text(), "Quarantined(\"" + q->new_path.string() + "\")");

}

TEST(IndexLifecycle, IdentityCheckCountsEachKindOfDrift) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  // Only directory 1 exists, and files 1 and 3 are active. File 2 has a row but is deleted, so the
  // check must treat it like a file without a row.
  ASSERT_TRUE(c.execute_batch(
                   "INSERT INTO scan_directories (id, path) VALUES (1, '/d');"
                   "INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at, status) "
                   "VALUES (1, '/d/A.txt', 'A.txt', 'h', 0, 0, 0, 'active'), (2, '/d/b.txt', 'b.txt', 'h', 0, 0, 0, "
                   "'deleted'), (3, '/d/c.txt', 'c.txt', 'h', 0, 0, 0, 'active');")
                  .ok());
  FakeIndex index;
  index.segments.push_back({
      {true, 1, {"\\\\?\\/d/a.txt/", 1}},  // same path by the key rules
      {true, 2, {"/d/b.txt", 1}},          // deleted file
      {false, 3, {"/d/zzz", 1}},           // deleted document: not sampled
      {true, std::nullopt, {"", 1}},       // no file id
  });
  index.segments.push_back({
      {true, 3, {"/d/other.txt", 9}},  // stale directory and another path
      {true, 4, {"/d/gone", std::nullopt}},
  });
  auto r = il::check_index_identity(index, c, 5000);
  ASSERT_TRUE(r.ok()) << r.error();
  // Three living documents in the first segment and two in the second; the one marked as not alive
  // is skipped.
  EXPECT_EQ(r->sampled_docs, 5u);
  // Files 2 and 4, and the document without a file id. That last one is counted but adds no line
  // to the examples.
  EXPECT_EQ(r->missing_sqlite_id, 3u);
  // Directory 9 does not exist, and file 4 carries no directory at all. One document can raise
  // several counters: file 3 is both stale and mismatched.
  EXPECT_EQ(r->stale_dir_id, 2u);
  EXPECT_EQ(r->mismatched_path, 1u);
  EXPECT_EQ(r->examples, (std::vector<std::string>{
                             "file_id=2; missing_sqlite_id; lumbra_path=/d/b.txt",
                             "file_id=3; stale_dir_id=Some(9); lumbra_path=/d/other.txt",
                             "file_id=3; sqlite_path=/d/c.txt; lumbra_path=/d/other.txt",
                             "file_id=4; stale_dir_id=None; lumbra_path=/d/gone",
                             "file_id=4; missing_sqlite_id; lumbra_path=/d/gone",
                         }));
  // The last argument caps the sampled documents across the segments; 0 samples none and does not
  // mean unlimited.
  EXPECT_EQ(il::check_index_identity(index, c, 2)->sampled_docs, 2u);
  EXPECT_EQ(il::check_index_identity(index, c, 0)->sampled_docs, 0u);

  // Ten problems: ten counted, eight examples kept.
  FakeIndex many;
  many.segments.emplace_back();
  // Ids 100 to 109 have no row, while directory 1 is valid, so each document raises exactly one
  // problem.
  for (int i = 0; i < 10; ++i) many.segments[0].push_back({true, 100u + i, {"/x", 1}});
  auto m = il::check_index_identity(many, c, 5000);
  EXPECT_EQ(m->missing_sqlite_id, 10u);
  EXPECT_EQ(m->examples.size(), 8u);
}

TEST(Setup, ShellCallbackRunsTheSameOrder) {
  TempRoot root;
  database::install_pool(nullptr);  // a fresh process-wide pool for this root
  // Declared before the context, which holds a plain pointer to it, so the shell outlives its
  // user.
  platform::fake::FakeShell shell;
  config::RuntimePaths paths;
  paths.data = root.path() / "data";
  paths.logs = root.path() / "logs";
  paths.diagnostics = root.path() / "diagnostics";
  paths.temp_update = root.path() / "temp_update";
  // Neither this directory nor its parent exists yet, and it is not the "webview" below the root
  // that the fresh-root test expects. Finding it afterwards shows that the given path was used.
  paths.webview_profile = root.path() / "profile" / "webview";
  setup::SetupContext ctx{root.path(), paths, &shell, false, nullptr};
  auto r = setup::run_setup_from_shell(ctx);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(root.path() / "data" / "vornix.db"));
  EXPECT_TRUE(fs::is_directory(root.path() / "profile" / "webview"));
}
