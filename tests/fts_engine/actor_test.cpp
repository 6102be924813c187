#include <gtest/gtest.h>

#include <map>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fts_engine/actor_status_json.h"
#include "fts_engine/engine.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/tests/test_util.h"
#include "scanner/tokenizer/analyzer.h"
#include "support/clock.h"
#include "support/hash.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::fts_engine;
using lumbra::LumbraError;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using lumbra::testing::MergeHold;

// A compaction asked for and held at its merge.
std::future<tessaro_lib::support::Result<MaintenanceOutcome>> held_compaction(FtsEngineHandle& h, MergeHold& hold) {
  auto f = std::async(std::launch::async, [&h] { return h.request_compaction(); });
  EXPECT_TRUE(hold.wait_entered());
  return f;
}

class ActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vx-actor-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    clock_ = std::make_shared<tessaro_lib::support::ManualClock>();
  }
  void TearDown() override {
    handle_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  EngineOptions options() {
    EngineOptions o;
    o.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) {
      tessaro_lib::scanner::tokenizer::register_main_analyzers(m);
    };
    o.write_freeze_depth = [this] { return freeze_.load(); };
    o.actor.clock = clock_;
    o.actor.compaction = limits_;
    o.actor.sleep = [](std::chrono::milliseconds) {};
    o.actor.indexing_threads = 1;  // one segment per commit, as the maintenance cases expect
    o.actor.segment_bound = segment_bound_;
    o.actor.fault = [this](ActorFault at) -> std::optional<LumbraError> {
      std::lock_guard lk(fault_mu_);
      if (!failing_.count(at)) return std::nullopt;
      if (auto it = fault_at_.find(at); it != fault_at_.end()) return it->second;
      return *fault_;
    };
    return o;
  }
  void open() { open_with(options()); }
  void open_with(EngineOptions o) {
    handle_ = std::make_unique<FtsEngineHandle>();
    auto r = handle_->open_engine(dir_ / "fts", std::move(o));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  tessaro_lib::support::Status upsert(std::uint32_t id, const std::string& text) {
    const auto& f = *handle_->fields();
    const std::string path = "/docs/f" + std::to_string(id) + ".txt";
    return handle_->send_upsert(id, build_content_document(f, 1, id, "f.txt", path, 100, text.size(), text),
                                write_event_file_detail(id, 1, path, text.size(), text.size()), std::nullopt);
  }
  // Live documents holding the file's id term, as the committed index has them.
  std::size_t docs_of(std::uint32_t id) {
    auto hits = handle_->searcher()->term_docs(lumbra::Term::from_field_u64(handle_->fields()->file_id, id));
    EXPECT_TRUE(hits.ok());
    return hits.ok() ? hits->size() : 0;
  }
  // After a commit that went out (or failed) while document 2 was written: the next commit takes
  // document 2, or is refused with the writer's rollback; a later write commits either way.
  void expect_the_next_commits(bool failed) {
    auto c2 = handle_->send_commit(true);
    EXPECT_EQ(c2.ok(), !failed);
    EXPECT_EQ(docs_of(2), failed ? 0u : 1u);
    if (failed) {
      EXPECT_EQ(snap().recent_recovery_attempts.back().reason, "tainted_batch_rollback");
    }
    ASSERT_TRUE(upsert(3, "third batch").ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
    EXPECT_EQ(docs_of(3), 1u);
    EXPECT_EQ(handle_->searcher()->num_docs(), failed ? 1u : 3u);
  }
  // The actor publishes its state after the reply: a barrier waits for that.
  FtsActorStatus snap() {
    EXPECT_TRUE(handle_->barrier().ok());
    return handle_->status()->snapshot(0);
  }
  // The engine calls at these points fail with `e` until healed.
  void fail(std::set<ActorFault> at, LumbraError e) {
    std::lock_guard lk(fault_mu_);
    failing_ = std::move(at);
    fault_.emplace(std::move(e));
  }
  // `at` fails with `e` rather than the error of `fail`.
  void fail_with(ActorFault at, LumbraError e) {
    std::lock_guard lk(fault_mu_);
    fault_at_.insert_or_assign(at, std::move(e));
  }
  void heal_faults() {
    std::lock_guard lk(fault_mu_);
    failing_.clear();
  }

  // Opens with every merge held, after `commits` one-file commits (a segment each).
  std::shared_ptr<MergeHold> open_holding_merges(std::uint32_t commits, const std::string& text) {
    limits_ = {16, 50'000};
    auto hold = std::make_shared<MergeHold>();
    EngineOptions o = options();
    o.actor.merge_gate = [hold] { hold->gate(); };
    open_with(std::move(o));
    for (std::uint32_t i = 1; i <= commits; ++i) {
      EXPECT_TRUE(upsert(i, text + std::to_string(i)).ok());
      EXPECT_TRUE(handle_->send_commit(true).ok());
    }
    return hold;
  }

  std::size_t segments() {
    auto meta = handle_->index()->load_metas();
    EXPECT_TRUE(meta.ok());
    return meta.ok() ? meta->segments.size() : 0;
  }

  fs::path dir_;
  CompactionLimits limits_;
  std::size_t segment_bound_ = 0;  // the compaction cases count the segments their commits leave
  std::shared_ptr<tessaro_lib::support::ManualClock> clock_;
  std::atomic<std::uint64_t> freeze_{0};
  std::mutex fault_mu_;
  std::set<ActorFault> failing_;
  std::optional<LumbraError> fault_;
  std::map<ActorFault, LumbraError> fault_at_;
  std::unique_ptr<FtsEngineHandle> handle_;
};

LumbraError os_error(int code) { return LumbraError(lumbra::IoError::from_os(code)); }

}  // namespace

TEST_F(ActorTest, NotReadyHandleAnswersNotInitialized) {
  FtsEngineHandle h;
  EXPECT_FALSE(h.ready());
  EXPECT_EQ(h.send_upsert(1, {}, {}, std::nullopt).error(), "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(h.delete_by_file_id(1, std::nullopt, std::nullopt).error(), "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(h.request_delete_all().error(), "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(h.request_segment_maintenance("x").error(), "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(h.request_compaction().error(), "FTS_ENGINE_NOT_INITIALIZED");
  auto c = h.send_commit(true);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(c.error().kind, ActorCallError::Kind::SendFailed);
  EXPECT_EQ(h.barrier().error(), "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(h.status(), nullptr);
}

TEST_F(ActorTest, OpensIndexesCommitsAndReplacesByFileId) {
  open();
  EXPECT_TRUE(fs::exists(dir_ / "fts" / "meta.json"));
  ASSERT_TRUE(upsert(7, "zanzibar minutes").ok());
  ASSERT_TRUE(upsert(8, "other text").ok());
  EXPECT_EQ(docs_of(7), 0u);  // not visible before the commit
  auto stamp = handle_->send_commit(true);
  ASSERT_TRUE(stamp.ok()) << stamp.error().message;
  EXPECT_EQ(docs_of(7), 1u);
  // The same file again replaces its document.
  ASSERT_TRUE(upsert(7, "zanzibar minutes, second version").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(docs_of(7), 1u);
  EXPECT_EQ(handle_->searcher()->num_docs(), 2u);
  // The largest file id is its own term, not sign-extended.
  ASSERT_TRUE(upsert(4294967295u, "max id").ok());
  ASSERT_TRUE(handle_->delete_by_file_id(8, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(docs_of(4294967295u), 1u);
  EXPECT_EQ(docs_of(8), 0u);

  const FtsActorStatus s = snap();
  EXPECT_EQ(s.batch_id, 4u);  // three commits
  EXPECT_TRUE(s.actor_healthy);
  EXPECT_TRUE(s.writer_available);
  EXPECT_FALSE(s.batch_counters.any());
  EXPECT_GT(handle_->status()->last_commit_at_secs.load(), 0);
}

// The writer's indexing threads are counted from the cores the process may run on, as the
// daemon's workers are: a program held to one core runs one, not a quarter of the machine's.
TEST_F(ActorTest, IndexingThreadsFollowTheCoresTheProcessMayUse) {
  if (std::thread::hardware_concurrency() < 8) GTEST_SKIP() << "a quarter of this machine is one thread anyway";
  const auto indexing_threads = [] {
    std::size_t n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task"))
      n += read_file(t.path() / "comm").rfind("thrd-lumbra-ind", 0) == 0;
    return n;
  };
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  const std::size_t before = indexing_threads();
  // The engine's threads take the mask of the thread that opens it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EngineOptions o = options();
  o.actor.indexing_threads = 0;
  open_with(std::move(o));
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(upsert(1, "one core").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  // A thread the indexing thread starts (the file syncs' pool) bears its name until it names itself.
  std::size_t now = indexing_threads();
  for (int i = 0; i < 500 && now - before != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = indexing_threads();
  }
  EXPECT_EQ(now - before, 1u);
  EXPECT_EQ(docs_of(1), 1u);
}

TEST_F(ActorTest, AnotherSchemaIsRefusedAndTheDirectoryStaysAsItWas) {
  fs::create_directories(dir_ / "fts");
  {
    auto b = lumbra::Schema::builder();
    b.add_u64_field("file_id", lumbra::NumericOptions{.indexed = true});
    auto idx = lumbra::index::Index::open_or_create(dir_ / "fts", std::move(b).build());
    ASSERT_TRUE(idx.ok());
  }
  const std::string meta = read_file(dir_ / "fts" / "meta.json");
  FtsEngineHandle h;
  auto r = h.open_engine(dir_ / "fts", options());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("An index exists but the schema does not match."), std::string::npos) << r.error();
  EXPECT_FALSE(h.ready());
  EXPECT_EQ(read_file(dir_ / "fts" / "meta.json"), meta);

  // Garbage in the meta file: an engine error, the file untouched.
  std::ofstream(dir_ / "fts" / "meta.json", std::ios::trunc) << "{not json";
  auto g = h.open_engine(dir_ / "fts", options());
  EXPECT_FALSE(g.ok());
  EXPECT_EQ(read_file(dir_ / "fts" / "meta.json"), "{not json");
}

TEST_F(ActorTest, ADamagedSegmentIsRefusedAtOpenAndTheIndexIsReplacedWithTheDamagedCopyKept) {
  open();
  ASSERT_TRUE(upsert(1, "kept in a segment").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  handle_.reset();
  // One byte of the segment's fast fields flipped, as a bad disk block would.
  fs::path fast;
  for (const auto& e : fs::directory_iterator(dir_ / "fts"))
    if (e.path().extension() == ".fast") fast = e.path();
  ASSERT_FALSE(fast.empty());
  {
    std::fstream f(fast, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(2);
    const char b = static_cast<char>(f.get() ^ 0x40);
    f.seekp(2);
    f.put(b);
  }
  FtsEngineHandle h;
  auto r = h.open_engine(dir_ / "fts", options());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(h.ready());
  const IndexRepairState damaged = h.repair_state();
  EXPECT_NE(damaged.damage.find(fast.filename().string()), std::string::npos) << damaged.damage;
  EXPECT_NE(damaged.damage.find("Checksum mismatch"), std::string::npos) << damaged.damage;

  bool before_open_ran = false;
  auto aside = h.replace_damaged_index([&] { before_open_ran = !fs::exists(dir_ / "fts"); });
  ASSERT_TRUE(aside.ok()) << aside.error();
  EXPECT_TRUE(before_open_ran);
  EXPECT_TRUE(h.ready());
  EXPECT_TRUE(h.repair_state().rebuilding);  // an empty index is no healthy one
  EXPECT_EQ(h.searcher()->num_docs(), 0u);
  EXPECT_TRUE(fs::exists(*aside / fast.filename()));
  EXPECT_EQ(h.repair_state().aside, *aside);
  // Once ready there is nothing to replace; once the new index is complete the copy goes.
  EXPECT_FALSE(h.replace_damaged_index().ok());
  h.mark_rebuild_queued();
  EXPECT_TRUE(h.repair_state().rebuilding);
  h.finish_repair();
  EXPECT_FALSE(fs::exists(*aside));
  EXPECT_FALSE(h.repair_state().rebuilding);
}

// An index that is gone (its directory, or only its meta file) while the database holds indexed
// files is damage to mend, not a new empty index; with nothing indexed a new index opens.
TEST_F(ActorTest, ALostIndexIsReportedAsDamageWhenTheDatabaseHoldsIndexedFiles) {
  open();
  ASSERT_TRUE(upsert(1, "kept in a segment").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  handle_.reset();
  struct Case {
    const char* name;
    bool whole_dir;
    std::uint64_t indexed;
  };
  for (const Case& c : {Case{"directory gone", true, 3}, Case{"meta file gone", false, 3},
                        Case{"nothing indexed", true, 0}}) {
    SCOPED_TRACE(c.name);
    if (c.whole_dir) fs::remove_all(dir_ / "fts");
    else fs::remove(dir_ / "fts" / "meta.json");
    auto o = options();
    int asked = 0;
    o.indexed_files = [&] { return ++asked, c.indexed; };
    FtsEngineHandle h;
    auto r = h.open_engine(dir_ / "fts", std::move(o));
    EXPECT_EQ(asked, 1);
    if (c.indexed == 0) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(h.repair_state().damage.empty());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(h.ready());
    EXPECT_NE(h.repair_state().damage.find(kIndexMissing), std::string::npos) << h.repair_state().damage;
    // The replacement is new by design: opened without asking again, the leftovers kept aside.
    auto aside = h.replace_damaged_index();
    ASSERT_TRUE(aside.ok()) << aside.error();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(h.ready());
    EXPECT_TRUE(h.repair_state().rebuilding);
    EXPECT_EQ(aside->empty(), c.whole_dir);
    if (!c.whole_dir) {
      EXPECT_TRUE(fs::exists(*aside));
    }
    h.finish_repair();
    if (!c.whole_dir) {
      EXPECT_FALSE(fs::exists(*aside));
    }
  }
}

// A file flipped or cut under the open index: the verification names it, the handler runs once,
// the index moves aside with its actor retired, and a new one takes writes.
TEST_F(ActorTest, DamageOfAnOpenIndexIsFoundByTheVerificationAndTheIndexIsReplaced) {
  struct Case {
    const char* ext;
    bool cut;
  };
  for (const Case c : {Case{".fast", false}, Case{".idx", true}, Case{".store", false}}) {
    SCOPED_TRACE(std::string(c.ext) + (c.cut ? " cut" : " flipped"));
    handle_.reset();
    fs::remove_all(dir_);
    std::promise<void> ran;
    std::atomic<int> runs{0};
    auto o = options();
    o.on_damage = [&] {
      if (runs++ == 0) ran.set_value();
    };
    open_with(std::move(o));
    ASSERT_TRUE(upsert(1, "kept in a segment").ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
    auto clean = handle_->verify_files(1u << 30);
    ASSERT_FALSE(clean.damage) << clean.damage->display();
    EXPECT_GE(clean.files, 5u);

    fs::path victim;
    for (const auto& e : fs::directory_iterator(dir_ / "fts"))
      if (e.path().extension() == c.ext) victim = e.path();
    ASSERT_FALSE(victim.empty());
    if (c.cut) {
      fs::resize_file(victim, fs::file_size(victim) / 2);
    } else {
      std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(3);
      const char b = static_cast<char>(f.get() ^ 0x20);
      f.seekp(3);
      f.put(b);
    }
    // Any budget finds it: a changed size at once, a flip within one round of the files.
    auto found = handle_->verify_files(c.cut ? 0 : (1u << 30));
    ASSERT_TRUE(found.damage);
    EXPECT_NE(found.damage->display().find(victim.filename().string()), std::string::npos) << found.damage->display();
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    IndexRepairState st = handle_->repair_state();
    EXPECT_TRUE(st.while_open);
    EXPECT_FALSE(st.mended);
    EXPECT_NE(st.damage.find(victim.filename().string()), std::string::npos);
    // Known damage is told once, and not looked for again until mended.
    EXPECT_FALSE(handle_->report_damage("again"));
    EXPECT_FALSE(handle_->verify_files(1u << 30).damage);

    auto aside = handle_->replace_damaged_index();
    ASSERT_TRUE(aside.ok()) << aside.error();
    EXPECT_TRUE(fs::exists(*aside / victim.filename()));
    EXPECT_TRUE(handle_->ready());
    EXPECT_TRUE(handle_->repair_state().mended);
    EXPECT_EQ(handle_->searcher()->num_docs(), 0u);
    auto listing = [](const fs::path& d) {
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(d)) names.insert(e.path().filename().string() + ":" +
                                                                    std::to_string(fs::file_size(e.path())));
      return names;
    };
    const auto kept = listing(*aside);
    ASSERT_TRUE(upsert(2, "written to the new index").ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
    EXPECT_EQ(docs_of(2), 1u);
    EXPECT_EQ(listing(*aside), kept);  // the retired actor wrote nothing more
    EXPECT_FALSE(handle_->verify_files(1u << 30).damage);
    EXPECT_FALSE(handle_->replace_damaged_index().ok());  // nothing left to mend
    EXPECT_EQ(runs.load(), 1);
    handle_->finish_repair();
    EXPECT_FALSE(fs::exists(*aside));
  }
}

// A byte changed in a file of the open index is met by the next search, before it reads: no
// snapshot is handed out from then on, the damage is reported at once (no verification pass ran)
// and the repair starts; the replacement index serves again.
TEST_F(ActorTest, AFileWrittenToUnderTheOpenIndexIsWithheldFromTheNextSearch) {
  std::promise<void> ran;
  auto o = options();
  o.on_damage = [&] { ran.set_value(); };
  open_with(std::move(o));
  ASSERT_TRUE(upsert(1, "kept in a segment").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  ASSERT_NE(handle_->searcher(), nullptr);
  EXPECT_EQ(docs_of(1), 1u);
  fs::path victim;
  for (const auto& e : fs::directory_iterator(dir_ / "fts"))
    if (e.path().extension() == ".fast") victim = e.path();
  ASSERT_FALSE(victim.empty());
  {
    std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(5);
    const char b = static_cast<char>(f.get() ^ 0x04);
    f.seekp(5);
    f.put(b);
  }
  lumbra::MmapDirectory::read_change_events();  // as the watch thread would a moment later
  EXPECT_EQ(handle_->searcher(), nullptr);
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(handle_->repair_state().damage.find(victim.filename().string()), std::string::npos)
      << handle_->repair_state().damage;
  EXPECT_EQ(handle_->searcher(), nullptr);  // still withheld, though the file was not written again
  ASSERT_TRUE(handle_->replace_damaged_index().ok());
  ASSERT_NE(handle_->searcher(), nullptr);
  EXPECT_EQ(handle_->searcher()->num_docs(), 0u);
}

// Damage met again while the new index is being filled: both damaged copies are kept until the
// index is complete, then both go.
TEST_F(ActorTest, DamageMetAgainDuringTheRebuildKeepsBothCopiesUntilTheIndexIsComplete) {
  open();
  auto damage_and_replace = [&](std::uint32_t id) -> fs::path {
    EXPECT_TRUE(upsert(id, "a document").ok());
    EXPECT_TRUE(handle_->send_commit(true).ok());
    EXPECT_FALSE(handle_->verify_files(1u << 30).damage);
    for (const auto& e : fs::directory_iterator(dir_ / "fts"))
      if (e.path().extension() == ".store") fs::resize_file(e.path(), 3);
    EXPECT_TRUE(handle_->verify_files(0).damage);
    auto aside = handle_->replace_damaged_index();
    EXPECT_TRUE(aside.ok()) << (aside.ok() ? "" : aside.error());
    return aside.ok() ? *aside : fs::path();
  };
  const fs::path first = damage_and_replace(1);
  const fs::path second = damage_and_replace(2);
  ASSERT_NE(first, second);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  handle_->finish_repair();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  ASSERT_TRUE(upsert(3, "after both").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(docs_of(3), 1u);
}

// Damage the actor meets itself (here a merge reading a flipped file) is reported like the
// verification's; an error that is no damage is not.
TEST_F(ActorTest, DamageMetByAMergeIsReportedAndOtherErrorsAreNot) {
  limits_ = {16, 50'000};
  std::promise<void> ran;
  auto o = options();
  o.on_damage = [&] { ran.set_value(); };
  open_with(std::move(o));
  EXPECT_FALSE(handle_->report_damage(LumbraError::system_error("disk full")));
  EXPECT_FALSE(handle_->repair_state().while_open);
  for (std::uint32_t id = 1; id <= 8; ++id) {
    ASSERT_TRUE(upsert(id, "segment " + std::to_string(id)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
  }
  for (const auto& e : fs::directory_iterator(dir_ / "fts"))
    if (e.path().extension() == ".idx") {
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(1);
      const char b = static_cast<char>(f.get() ^ 0x01);
      f.seekp(1);
      f.put(b);
    }
  auto merged = handle_->request_compaction();
  EXPECT_FALSE(merged.ok());
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(handle_->repair_state().while_open);
  EXPECT_NE(handle_->repair_state().damage.find(".idx"), std::string::npos) << handle_->repair_state().damage;
}

TEST_F(ActorTest, AnIndexOfAnotherSchemaIsNoDamageAndIsNeverMovedAside) {
  fs::create_directories(dir_ / "fts");
  {
    auto b = lumbra::Schema::builder();
    b.add_u64_field("file_id", lumbra::NumericOptions{.indexed = true});
    ASSERT_TRUE(lumbra::index::Index::open_or_create(dir_ / "fts", std::move(b).build()).ok());
  }
  FtsEngineHandle h;
  ASSERT_FALSE(h.open_engine(dir_ / "fts", options()).ok());
  EXPECT_TRUE(h.repair_state().damage.empty());
  EXPECT_FALSE(h.replace_damaged_index().ok());
  EXPECT_TRUE(fs::exists(dir_ / "fts" / "meta.json"));
}

TEST_F(ActorTest, TaintedBatchRefusesItsCommitAndRollsBack) {
  open();
  ASSERT_TRUE(upsert(1, "first, committed").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  ASSERT_TRUE(upsert(2, "written before the failure").ok());

  fail({ActorFault::AddDocument}, os_error(EIO));
  auto bad = upsert(3, "hits a system error");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("FTS_WRITER_ERROR|", 0), 0u) << bad.error();
  heal_faults();
  EXPECT_TRUE(snap().tainted_error.has_value());

  // Every write of the tainted batch is refused without reaching the engine.
  auto refused = upsert(4, "after the failure");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("FTS_WRITER_ERROR|", 0), 0u);
  EXPECT_FALSE(handle_->request_delete_all().ok());
  EXPECT_TRUE(handle_->barrier().ok());
  auto merge = handle_->request_segment_maintenance("00000000000000000000000000000000");
  ASSERT_TRUE(merge.ok());
  EXPECT_EQ(merge->text, "tainted_batch_pending_recovery");
  auto compact = handle_->request_compaction();
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(compact->kind, MaintenanceOutcome::Kind::Skipped);
  EXPECT_EQ(compact->text, "tainted_batch_pending_recovery");

  const std::uint64_t batch = snap().batch_id;
  auto commit = handle_->send_commit(true);
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().kind, ActorCallError::Kind::EngineError);

  // The rollback dropped the whole batch, also the write answered with success before the failure.
  const FtsActorStatus s = snap();
  EXPECT_EQ(s.batch_id, batch + 1);
  EXPECT_FALSE(s.tainted_error.has_value());
  EXPECT_TRUE(s.actor_healthy);
  ASSERT_FALSE(s.recent_recovery_attempts.empty());
  EXPECT_EQ(s.recent_recovery_attempts.back().reason, "tainted_batch_rollback");
  EXPECT_TRUE(s.recent_recovery_attempts.back().success);

  ASSERT_TRUE(upsert(5, "after the rollback").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(docs_of(1), 1u);
  EXPECT_EQ(docs_of(2), 0u);
  EXPECT_EQ(docs_of(3), 0u);
  EXPECT_EQ(docs_of(5), 1u);
}

TEST_F(ActorTest, NonSystemPrepareFailureKeepsQueuedWritesAndUpsertsStayIdempotent) {
  open();
  ASSERT_TRUE(upsert(1, "version one").ok());
  fail({ActorFault::PrepareCommit}, LumbraError::data_corruption("bad block"));
  auto failed = handle_->send_commit(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ActorCallError::Kind::EngineError);
  heal_faults();
  const FtsActorStatus s = snap();
  EXPECT_EQ(s.batch_id, 1u);  // a failed commit keeps the batch id
  EXPECT_FALSE(s.batch_counters.any());
  EXPECT_TRUE(s.writer_available);

  // The reverted task is retried; the queued write of the failed commit persists with the next
  // commit, but the retry replaces it: one document for the file.
  ASSERT_TRUE(upsert(1, "version two").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(docs_of(1), 1u);
  EXPECT_EQ(handle_->searcher()->num_docs(), 1u);
}

TEST_F(ActorTest, SystemErrorAtCommitRebuildsOrDegrades) {
  open();
  ASSERT_TRUE(upsert(1, "x").ok());
  fail({ActorFault::ApplyCommit}, LumbraError::system_error("index writer was killed"));
  ASSERT_FALSE(handle_->send_commit(true).ok());
  // The immediate rebuild found a writer: healthy again, in a new batch.
  FtsActorStatus s = snap();
  EXPECT_TRUE(s.actor_healthy);
  EXPECT_EQ(s.batch_id, 2u);
  EXPECT_EQ(s.recent_recovery_attempts.back().reason, "system_error_rebuild");
  EXPECT_TRUE(s.recent_recovery_attempts.back().success);

  // Now no writer opens either: the actor is degraded and refuses writes.
  fail({ActorFault::ApplyCommit, ActorFault::OpenWriter}, LumbraError::system_error("index writer was killed"));
  ASSERT_TRUE(upsert(1, "y").ok());
  ASSERT_FALSE(handle_->send_commit(true).ok());
  s = snap();
  EXPECT_EQ(s.global_status, 1);
  EXPECT_TRUE(s.degraded_mode);
  EXPECT_FALSE(s.recent_recovery_attempts.back().success);
  EXPECT_EQ(upsert(1, "z").error(), "FTS_ACTOR_UNAVAILABLE|Engine DEGRADED");
  EXPECT_TRUE(handle_->barrier().ok());
}

namespace {
// Holds every text containing "holdflush" until opened: the indexing thread that has that
// document cannot finish its segment.
struct FlushGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};
class GateTokenizer : public lumbra::tokenizer::Tokenizer {
 public:
  GateTokenizer(std::shared_ptr<FlushGate> g, std::unique_ptr<Tokenizer> inner) : g_(std::move(g)), inner_(std::move(inner)) {}
  std::unique_ptr<Tokenizer> clone_chain() const override {
    return std::make_unique<GateTokenizer>(g_, inner_->clone_chain());
  }
  lumbra::tokenizer::TokenStream& token_stream(std::string_view text) override {
    if (text.find("holdflush") != std::string_view::npos) {
      std::unique_lock lk(g_->mu);
      g_->cv.wait(lk, [&] { return g_->open; });
    }
    return inner_->token_stream(text);
  }

 private:
  std::shared_ptr<FlushGate> g_;
  std::unique_ptr<Tokenizer> inner_;
};
}  // namespace

// A commit's segments are finished while the actor takes the next batch's writes; those land in
// the next commit, or, when the commit fails for a system reason (which drops the writer and
// with it those writes), that next commit is refused so that its tasks are reverted too.
TEST_F(ActorTest, WritesGoOnWhileACommitIsFinished) {
  for (const bool apply_fails : {false, true}) {
    SCOPED_TRACE(apply_fails ? "apply fails" : "apply succeeds");
    handle_.reset();
    fs::remove_all(dir_);
    heal_faults();
    auto gate = std::make_shared<FlushGate>();
    auto prepared = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    EngineOptions o = options();
    o.register_analyzers = [gate](lumbra::tokenizer::TokenizerManager& m) {
      tessaro_lib::scanner::tokenizer::register_main_analyzers(m);
      using namespace lumbra::tokenizer;
      m.register_analyzer("en_stem", TextAnalyzer(std::make_unique<GateTokenizer>(
                                         gate, stem_filter(lowercase_filter(length_limit_filter(simple_tokenizer(), 40)),
                                                           Language::English))));
    };
    auto base = o.actor.fault;
    o.actor.fault = [base, prepared, once](ActorFault at) {
      if (at == ActorFault::PrepareCommit) std::call_once(*once, [&] { prepared->set_value(); });
      return base(at);
    };
    open_with(std::move(o));
    if (apply_fails) fail({ActorFault::ApplyCommit}, os_error(EIO));

    ASSERT_TRUE(upsert(1, "holdflush first batch").ok());
    auto first = std::async(std::launch::async, [&] { return handle_->send_commit(true); });
    ASSERT_EQ(prepared->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Document 1's segment cannot be finished, yet the actor answers the next write.
    auto second = std::async(std::launch::async, [&] { return upsert(2, "second batch"); });
    const bool answered = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    gate->release();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(second.get().ok());
    auto c1 = first.get();
    heal_faults();
    EXPECT_EQ(c1.ok(), !apply_fails);
    EXPECT_EQ(docs_of(1), apply_fails ? 0u : 1u);
    EXPECT_EQ(docs_of(2), 0u);

    expect_the_next_commits(apply_fails);
  }
}

// While a commit is made durable (its syncs, which a busy disk can stretch to seconds) the actor
// answers the next batch's writes, which go to the next commit; a barrier waits for the commit.
// When the durable step fails for a system reason, the writes taken meanwhile are dropped with
// the writer, so the next commit is refused and their tasks are reverted.
TEST_F(ActorTest, WritesGoOnWhileACommitIsMadeDurable) {
  for (const bool durable_fails : {false, true}) {
    SCOPED_TRACE(durable_fails ? "durable step fails" : "durable step succeeds");
    handle_.reset();
    fs::remove_all(dir_);
    heal_faults();
    auto gate = std::make_shared<FlushGate>();
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::promise<void>>();
    EngineOptions o = options();
    o.actor.commit_gate = [gate, armed, entered, durable_fails]() -> lumbra::LResult<void> {
      if (!armed->exchange(false)) return {};
      entered->set_value();
      std::unique_lock lk(gate->mu);
      gate->cv.wait(lk, [&] { return gate->open; });
      if (durable_fails) return lumbra::fail(os_error(EIO));
      return {};
    };
    open_with(std::move(o));
    ASSERT_TRUE(upsert(1, "first batch").ok());
    armed->store(true);
    auto first = std::async(std::launch::async, [&] { return handle_->send_commit(true); });
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto second = std::async(std::launch::async, [&] { return upsert(2, "second batch"); });
    const bool answered = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto barrier = std::async(std::launch::async, [&] { return handle_->barrier(); });
    const bool barrier_waited = barrier.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    const bool commit_waited = first.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
    gate->release();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(barrier_waited);
    EXPECT_TRUE(commit_waited);
    ASSERT_TRUE(second.get().ok());
    EXPECT_EQ(first.get().ok(), !durable_fails);
    EXPECT_TRUE(barrier.get().ok());
    EXPECT_EQ(docs_of(1), durable_fails ? 0u : 1u);
    EXPECT_EQ(docs_of(2), 0u);
    expect_the_next_commits(durable_fails);
  }
}

TEST_F(ActorTest, HardFailureProbesOnlyEveryTenthAttempt) {
  fail({ActorFault::OpenWriter}, os_error(EACCES));
  open();
  ASSERT_TRUE(handle_->barrier().ok());  // attempt 1, at once after the failed start
  auto attempt = [&] {
    clock_->advance(std::chrono::seconds(61));
    return upsert(1, "x");
  };
  auto rebuilds = [&] { return snap().recent_recovery_attempts.size(); };
  for (int i = 2; i <= 10; ++i) ASSERT_FALSE(attempt().ok());
  EXPECT_EQ(rebuilds(), 10u);
  EXPECT_EQ(snap().global_status, 2);
  for (int i = 11; i <= 19; ++i) ASSERT_FALSE(attempt().ok());
  EXPECT_EQ(rebuilds(), 10u);  // hard failure: no rebuild between the tenths
  ASSERT_FALSE(attempt().ok());
  EXPECT_EQ(rebuilds(), 11u);
  EXPECT_EQ(snap().degraded_attempts, 20u);
  heal_faults();
  for (int i = 21; i <= 29; ++i) ASSERT_FALSE(attempt().ok());
  ASSERT_TRUE(attempt().ok());  // the 30th probes, heals and handles the request
  EXPECT_EQ(snap().global_status, 0);
}

// Room comes back when the user frees some: a full disk is tried again within seconds, however
// long it stays full, and is never taken for a damaged index.
TEST_F(ActorTest, AFullDiskIsTriedAgainSoonAndNeverBecomesAHardFailure) {
  open();
  ASSERT_TRUE(upsert(1, "x").ok());
  // As on a full disk: the commit finds its writer killed, and only the rebuild's tries say why.
  fail({ActorFault::ApplyCommit, ActorFault::OpenWriter}, LumbraError::system_error("index writer was killed"));
  fail_with(ActorFault::OpenWriter, os_error(ENOSPC));
  ASSERT_FALSE(handle_->send_commit(true).ok());
  ASSERT_TRUE(snap().degraded_mode);
  auto rebuilds = [&] { return snap().recent_recovery_attempts.size(); };
  const std::size_t before = rebuilds();
  clock_->advance(kDiskFullRecoveryInterval - std::chrono::seconds(1));
  EXPECT_FALSE(upsert(1, "y").ok());
  EXPECT_EQ(rebuilds(), before);  // too soon
  for (int i = 0; i < 15; ++i) {  // well past the ten attempts of a hard failure
    clock_->advance(kDiskFullRecoveryInterval + std::chrono::seconds(1));
    EXPECT_FALSE(upsert(1, "y").ok());
  }
  EXPECT_GE(rebuilds(), std::min<std::size_t>(before + 8, 10));  // the status keeps the last ten
  EXPECT_EQ(snap().global_status, 1);
  EXPECT_EQ(snap().degraded_attempts, 0u);
  heal_faults();
  clock_->advance(kDiskFullRecoveryInterval + std::chrono::seconds(1));
  ASSERT_TRUE(upsert(1, "room again").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(snap().global_status, 0);
  EXPECT_EQ(docs_of(1), 1u);
}

TEST(ActorErrors, AFullDiskIsToldApartFromOtherFailures) {
  EXPECT_TRUE(is_disk_full(os_error(ENOSPC)));
  EXPECT_TRUE(is_disk_full(LumbraError::system_error("An IO error occurred: 'No space left on device (os error 28)'")));
  EXPECT_TRUE(is_disk_full(LumbraError::system_error("database or disk is full")));
  EXPECT_TRUE(is_disk_full(LumbraError::system_error("write failed: Disk quota exceeded (os error 122)")));
  // The numbers of Windows' full-disk codes name other failures here.
  EXPECT_FALSE(is_disk_full(LumbraError::system_error("remove_dir: Directory not empty (os error 39)")));
  EXPECT_FALSE(is_disk_full(os_error(ENOTEMPTY)));
  EXPECT_FALSE(is_disk_full(LumbraError::system_error("index writer was killed")));
  EXPECT_FALSE(is_disk_full(LumbraError::system_error("Access is denied. (os error 5)")));
  EXPECT_FALSE(is_disk_full(os_error(EACCES)));
}

TEST_F(ActorTest, LockedWriterAtStartDegradesAndHealsOnceFreed) {
  fs::create_directories(dir_ / "fts");
  auto other = lumbra::index::Index::open_or_create(dir_ / "fts", build_file_schema().schema);
  ASSERT_TRUE(other.ok());
  auto held = other->writer_with_num_threads(1, 20'000'000);
  ASSERT_TRUE(held.ok());

  open();
  // Wait for the actor's start (a barrier is answered in every state).
  ASSERT_TRUE(handle_->barrier().ok());
  EXPECT_EQ(snap().global_status, 2);
  EXPECT_FALSE(snap().writer_available);

  // The first request makes an attempt at once; the lock is still held.
  auto refused = upsert(1, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "FTS_ACTOR_UNAVAILABLE|Engine DEGRADED");
  EXPECT_EQ(snap().recent_recovery_attempts.size(), 1u);
  EXPECT_EQ(snap().degraded_attempts, 1u);
  auto commit = handle_->send_commit(true);
  ASSERT_FALSE(commit.ok());
  EXPECT_NE(commit.error().message.find("Engine DEGRADED"), std::string::npos) << commit.error().message;

  held->reset();  // the other process lets go
  clock_->advance(std::chrono::seconds(59));
  EXPECT_FALSE(upsert(1, "x").ok());  // too soon for another attempt
  EXPECT_EQ(snap().degraded_attempts, 1u);

  clock_->advance(std::chrono::seconds(2));
  ASSERT_TRUE(upsert(1, "healed").ok());  // the attempt succeeds and the request is handled
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(docs_of(1), 1u);
  const FtsActorStatus s = snap();
  EXPECT_EQ(s.global_status, 0);
  EXPECT_EQ(s.degraded_attempts, 0u);
  EXPECT_FALSE(s.degraded_mode);
  EXPECT_EQ(s.recent_recovery_attempts.back().reason, "degraded_probe");
  EXPECT_TRUE(s.recent_recovery_attempts.back().success);
}

TEST_F(ActorTest, MaintenanceMergeOnlyWhenSafe) {
  open();
  for (std::uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(upsert(i, "doc " + std::to_string(i)).ok());
  auto pending = handle_->request_segment_maintenance("whatever");
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->text, "uncommitted_batch_pending");
  ASSERT_TRUE(handle_->send_commit(true).ok());

  auto meta = handle_->index()->load_metas();
  ASSERT_TRUE(meta.ok());
  ASSERT_EQ(meta->segments.size(), 1u);
  const std::string id = meta->segments[0].id().uuid_string();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto clean = handle_->request_segment_maintenance(id);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->text, "segment_not_dirty");
  auto unknown = handle_->request_segment_maintenance(upper);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->text, "segment_not_searchable");

  ASSERT_TRUE(handle_->delete_by_file_id(2, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  auto merged = handle_->request_segment_maintenance(id);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->kind, MaintenanceOutcome::Kind::Merged);
  EXPECT_EQ(merged->text, id);
  auto after = handle_->index()->load_metas();
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->segments.size(), 1u);
  EXPECT_EQ(after->segments[0].num_deleted_docs(), 0u);
  EXPECT_EQ(handle_->searcher()->num_docs(), 3u);
  EXPECT_EQ(docs_of(2), 0u);
}

TEST(Compaction, PicksTheSmallestGroupCutToTheLimits) {
  auto inventory = lumbra::SegmentMetaInventory::create();
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::uint32_t>> layout;  // {segments, documents in each}
    CompactionLimits limits;
    std::size_t picked;
    std::uint64_t docs;
  };
  const CompactionLimits wide{64, 50'000};
  const Case cases[] = {
      {"seven small ones of one size join two at a time", {{7, 10}, {1, 1'000'000}}, wide, 2, 20},
      {"a small one beside one more than four times its size stays", {{1, 100}, {1, 5'000}, {1, 1'000'000}}, wide, 0,
       0},
      {"eight small ones merge, the big one stays", {{8, 10}, {1, 1'000'000}}, wide, 8, 80},
      {"the level of the smallest first", {{8, 20'000}, {8, 10}}, wide, 8, 80},
      {"a larger level when the smallest is short", {{7, 10}, {8, 20'000}}, wide, 2, 40'000},
      {"cut to the segment limit", {{100, 10}}, {16, 50'000}, 16, 160},
      {"the smallest of a group", {{1, 9}, {1, 3}, {1, 7}, {1, 1}, {1, 5}, {1, 2}, {1, 8}, {1, 4}, {1, 6}}, {3, 50'000},
       3, 6},
      {"no two fit the document limit", {{10, 30'000}}, wide, 0, 0},
      {"cut to the document limit", {{10, 3'000}}, {64, 10'000}, 3, 9'000},
  };
  for (const auto& c : cases) {
    std::vector<lumbra::SegmentMeta> segs;
    for (const auto& [n, docs] : c.layout)
      for (int i = 0; i < n; ++i) segs.push_back(inventory->new_segment_meta(lumbra::SegmentId::generate_random(), docs));
    const CompactionPick pick = pick_compaction(segs, c.limits);
    EXPECT_EQ(pick.ids.size(), c.picked) << c.what;
    EXPECT_EQ(pick.docs, c.docs) << c.what;
    std::uint64_t sum = 0;
    for (const auto& id : pick.ids)
      for (const auto& s : segs)
        if (s.id() == id) sum += s.max_doc();
    EXPECT_EQ(sum, c.docs) << c.what;
  }
}

// Repeated passes, each merge replaced by one segment of its documents, as the idle compaction
// runs them: the segments a commit each leaves end in a few per level.
TEST(Compaction, RepeatedPassesConvergeToAFewSegments) {
  auto inventory = lumbra::SegmentMetaInventory::create();
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::uint32_t>> layout;
    std::size_t at_most;
    int merges_at_most;
    std::uint64_t never_from = std::numeric_limits<std::uint64_t>::max();  // no merge takes a segment this large
  };
  const Case cases[] = {
      {"a million names, two segments a commit of 1,000", {{2000, 500}}, 2, 40},
      {"a million names, three segments a commit of 1,000", {{3000, 333}}, 2, 60},
      {"large segments of neighbouring levels", {{1, 466'000}, {1, 273'000}, {1, 170'000}, {1, 91'000}}, 2, 2},
      {"a large segment and a much smaller one stay", {{1, 1'000'000}, {1, 200'000}, {1, 40'000}}, 3, 0},
      {"a bulk load's large ones beside a smaller one",
       {{1, 12'543}, {1, 101'119}, {1, 101'801}, {1, 104'108}, {1, 106'532}, {1, 110'810}, {1, 125'401}, {1, 134'611}},
       2, 6},
      {"two hundred one-document commits", {{200, 1}}, 1, 4},
      {"segments above 10,000 documents", {{12, 60'000}, {30, 700}}, 2, 4},
      {"late commits join each other, the merged index stays", {{1, 900'000}, {7, 400}}, 2, 6, 900'000},
      {"a bulk load's small ones beside its large one",
       {{1, 105'049}, {1, 9'590}, {1, 9'516}, {1, 9'360}, {1, 9'198}, {1, 9'016}, {1, 8'318}},
       2, 5, 105'049},
  };
  for (const auto& c : cases) {
    std::vector<lumbra::SegmentMeta> segs;
    std::uint64_t total = 0;
    for (const auto& [n, docs] : c.layout)
      for (int i = 0; i < n; ++i) {
        segs.push_back(inventory->new_segment_meta(lumbra::SegmentId::generate_random(), docs));
        total += docs;
      }
    int merges = 0;
    for (CompactionPick pick = pick_compaction(segs, {}); !pick.ids.empty(); pick = pick_compaction(segs, {})) {
      ASSERT_LT(++merges, 1000) << c.what;
      ASSERT_LE(pick.ids.size(), CompactionLimits{}.max_segments) << c.what;
      for (const auto& m : segs) {
        if (std::find(pick.ids.begin(), pick.ids.end(), m.id()) != pick.ids.end()) {
          ASSERT_LT(m.max_doc(), c.never_from) << c.what;
        }
      }
      std::erase_if(segs, [&](const lumbra::SegmentMeta& m) {
        return std::find(pick.ids.begin(), pick.ids.end(), m.id()) != pick.ids.end();
      });
      segs.push_back(inventory->new_segment_meta(lumbra::SegmentId::generate_random(),
                                                 static_cast<std::uint32_t>(pick.docs)));
    }
    EXPECT_LE(segs.size(), c.at_most) << c.what;
    EXPECT_LE(merges, c.merges_at_most) << c.what;
    std::uint64_t left = 0;
    for (const auto& m : segs) left += m.max_doc();
    EXPECT_EQ(left, total) << c.what;
  }
}

TEST_F(ActorTest, CompactionMergesSmallSegmentsKeepingEveryDocumentAndDelete) {
  limits_ = {16, 50'000};
  open();
  // Forty commits of two files each.
  for (std::uint32_t i = 1; i <= 80; ++i) {
    ASSERT_TRUE(upsert(i, "common words of file " + std::to_string(i) + (i % 2 ? " odd" : " even")).ok());
    if (i % 2 == 0) {
      ASSERT_TRUE(handle_->send_commit(true).ok());
    }
  }
  // A new version and a removal leave deleted documents behind in two of them.
  ASSERT_TRUE(upsert(3, "common words, replaced").ok());
  ASSERT_TRUE(handle_->delete_by_file_id(5, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  ASSERT_EQ(segments(), 41u);
  {
    auto meta = handle_->index()->load_metas();
    ASSERT_TRUE(meta.ok());
    std::uint32_t deleted = 0;
    for (const auto& seg : meta->segments) deleted += seg.num_deleted_docs();
    ASSERT_EQ(deleted, 2u);
  }

  // Never with an uncommitted batch.
  ASSERT_TRUE(upsert(81, "common, committed later").ok());
  auto refused = handle_->request_compaction();
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->kind, MaintenanceOutcome::Kind::Skipped);
  EXPECT_EQ(refused->text, "uncommitted_batch_pending");
  EXPECT_EQ(segments(), 41u);
  ASSERT_TRUE(handle_->send_commit(true).ok());

  // The files whose content holds the word, as the committed index has them.
  auto hits = [&](const char* word) {
    const auto searcher = handle_->searcher();
    const auto& f = *handle_->fields();
    auto found = searcher->term_docs(lumbra::Term::from_field_text(f.content, word));
    EXPECT_TRUE(found.ok()) << word;
    std::multiset<std::uint64_t> ids;
    for (const auto& addr : found.ok() ? *found : std::vector<lumbra::index::DocAddress>{}) {
      auto doc = searcher->doc(addr);
      EXPECT_TRUE(doc.ok()) << word;
      for (const auto& [field, value] : doc.ok() ? *doc : lumbra::StoredDoc{})
        if (const auto* id = std::get_if<std::uint64_t>(&value.v); id && field == f.file_id) ids.insert(*id);
    }
    return ids;
  };
  const char* queries[] = {"common", "odd", "even", "replaced"};
  std::vector<std::multiset<std::uint64_t>> before;
  for (const char* q : queries) before.push_back(hits(q));
  ASSERT_EQ(before[0].size(), 80u);

  // A failed collection leaves the merge in place.
  fail({ActorFault::CollectGarbage}, os_error(EIO));
  auto first = handle_->request_compaction();
  heal_faults();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->text.rfind("gc_failed: ", 0), 0u) << first->text;
  EXPECT_EQ(segments(), 42u - 15u);

  int merges = 1;
  for (;;) {
    auto r = handle_->request_compaction();
    ASSERT_TRUE(r.ok()) << r.error();
    if (r->kind == MaintenanceOutcome::Kind::Skipped) {
      EXPECT_EQ(r->text, "nothing_to_compact");
      break;
    }
    EXPECT_EQ(r->text.size(), 32u);
    ASSERT_LT(++merges, 10);
  }
  EXPECT_EQ(merges, 3);  // 42 -> 27 -> 12 -> 1: every segment is small, at most 16 a merge
  auto meta = handle_->index()->load_metas();
  ASSERT_TRUE(meta.ok());
  ASSERT_EQ(meta->segments.size(), 1u);
  EXPECT_EQ(meta->segments[0].num_deleted_docs(), 0u);
  EXPECT_EQ(meta->segments[0].max_doc(), 80u);  // the deleted documents are dropped

  EXPECT_EQ(handle_->searcher()->num_docs(), 80u);
  for (std::uint32_t i = 1; i <= 81; ++i) EXPECT_EQ(docs_of(i), i == 5 ? 0u : 1u) << i;
  for (std::size_t q = 0; q < std::size(queries); ++q) EXPECT_EQ(hits(queries[q]), before[q]) << queries[q];
  EXPECT_EQ(hits("replaced"), (std::multiset<std::uint64_t>{3}));

  // The merged segments' files are gone, the live segment's kept.
  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(dir_ / "fts")) {
    const std::string name = e.path().filename().string();
    if (name.size() > 33 && name[32] == '.') on_disk.insert(name.substr(0, 32));
  }
  EXPECT_EQ(on_disk, (std::set<std::string>{meta->segments[0].id().uuid_string()}));
}


TEST_F(ActorTest, WritesAndCommitsGoOnWhileACompactionMergeRuns) {
  auto hold = open_holding_merges(16, "common text of file ");
  ASSERT_EQ(segments(), 16u);

  auto compaction = held_compaction(*handle_, *hold);
  // Each write is answered while the merge is held; one that is not releases the merge and fails.
  auto answered = [&](auto call) {
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return f.get();
    hold->release();
    ADD_FAILURE() << "a write waited for the merge";
    return f.get();
  };
  // Committed while the merge runs: the merged segment must not bring file 3 back.
  EXPECT_TRUE(answered([&] { return upsert(100, "arrived during the merge"); }).ok());
  EXPECT_TRUE(answered([&] { return handle_->delete_by_file_id(3, std::nullopt, std::nullopt); }).ok());
  EXPECT_TRUE(answered([&] { return upsert(4, "replaced during the merge"); }).ok());
  EXPECT_TRUE(answered([&] { return handle_->send_commit(true).ok() ? tessaro_lib::support::ok_status()
                                                                    : tessaro_lib::support::err("commit"); })
                  .ok());
  // Sent during the merge, committed after it.
  EXPECT_TRUE(answered([&] { return handle_->delete_by_file_id(5, std::nullopt, std::nullopt); }).ok());
  EXPECT_TRUE(answered([&] { return upsert(6, "replaced after the merge"); }).ok());
  auto second = answered([&] { return handle_->request_compaction(); });
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->text, "merge_in_progress");
  EXPECT_EQ(compaction.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(docs_of(3), 0u);
  EXPECT_EQ(docs_of(100), 1u);

  hold->release();
  auto merged = compaction.get();
  ASSERT_TRUE(merged.ok()) << merged.error();
  ASSERT_EQ(merged->kind, MaintenanceOutcome::Kind::Merged);
  // The merged segment and the two of the commit made during the merge.
  EXPECT_EQ(segments(), 2u);
  EXPECT_EQ(docs_of(3), 0u);
  EXPECT_EQ(docs_of(5), 1u);
  ASSERT_TRUE(handle_->send_commit(true).ok());

  auto check = [&](const char* when) {
    for (std::uint32_t id : {1u, 2u, 4u, 6u, 7u, 16u, 100u}) EXPECT_EQ(docs_of(id), 1u) << when << " " << id;
    EXPECT_EQ(docs_of(3), 0u) << when;
    EXPECT_EQ(docs_of(5), 0u) << when;
    EXPECT_EQ(handle_->searcher()->num_docs(), 15u) << when;
    const auto& f = *handle_->fields();
    auto replaced = handle_->searcher()->term_docs(lumbra::Term::from_field_text(f.content, "replaced"));
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(replaced->size(), 2u) << when;
  };
  check("after the next commit");
  handle_.reset();
  open();
  check("reopened");
}

// Clearing the index while a compaction merge runs: the merge's result must not bring anything
// back.
TEST_F(ActorTest, DeleteAllDuringACompactionMergeDropsTheMergedSegment) {
  auto hold = open_holding_merges(8, "old text ");
  auto compaction = held_compaction(*handle_, *hold);
  auto cleared = std::async(std::launch::async, [&] {
    auto all = handle_->request_delete_all();
    return all.ok() && upsert(200, "after the clearing").ok() && handle_->send_commit(true).ok();
  });
  const bool answered = cleared.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  hold->release();
  EXPECT_TRUE(answered) << "the clearing waited for the merge";
  EXPECT_TRUE(cleared.get());
  auto merged = compaction.get();
  EXPECT_TRUE(!merged.ok() || merged->kind == MaintenanceOutcome::Kind::Skipped);
  ASSERT_TRUE(handle_->send_commit(true).ok());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(handle_->searcher()->num_docs(), 1u) << round;
    EXPECT_EQ(docs_of(200), 1u) << round;
    for (std::uint32_t i = 1; i <= 8; ++i) EXPECT_EQ(docs_of(i), 0u) << round << " " << i;
    handle_.reset();
    open();
  }
}

// The segments of the committed index within `limit` once the merges of the last commit end.
bool settles_to(const std::function<std::size_t()>& segments, std::size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (segments() > limit) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(ActorTest, OwnMergesKeepTheSegmentsBoundedThroughManyCommits) {
  segment_bound_ = 4;
  open();
  const auto count = [this] { return segments(); };
  for (std::uint32_t i = 1; i <= 60; ++i) {
    ASSERT_TRUE(upsert(i, "bulk text " + std::to_string(i)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
    // The commit adds one segment to at most the bound; its merges bring it back.
    EXPECT_LE(segments(), 5u) << i;
    ASSERT_TRUE(settles_to(count, 4)) << "commit " << i << " left " << segments();
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(handle_->searcher()->num_docs(), 60u) << round;
    for (std::uint32_t i = 1; i <= 60; ++i) EXPECT_EQ(docs_of(i), 1u) << round << " " << i;
    handle_.reset();
    open();
  }
}

// Commits sent back to back while one merge is held: the segments it holds count, and the
// ones that came since are merged around it without waiting for it to end.
TEST_F(ActorTest, OwnMergesKeepTheBoundWhileCommitsOutrunThem) {
  segment_bound_ = 6;
  auto hold = std::make_shared<MergeHold>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  EngineOptions o = options();
  o.actor.merge_gate = [hold, first] {
    if (first->exchange(false)) hold->gate();
  };
  open_with(std::move(o));
  for (std::uint32_t i = 1; i <= 60; ++i) {
    ASSERT_TRUE(upsert(i, "bulk text " + std::to_string(i)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
  }
  ASSERT_TRUE(hold->wait_entered());
  const auto count = [this] { return segments(); };
  EXPECT_TRUE(settles_to(count, 6)) << "with a merge held: " << segments();
  hold->release();
  ASSERT_TRUE(settles_to(count, 6)) << segments();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(handle_->searcher()->num_docs(), 60u) << round;
    for (std::uint32_t i = 1; i <= 60; ++i) EXPECT_EQ(docs_of(i), 1u) << round << " " << i;
    handle_.reset();
    open();
  }
}

// A merge that starts when another ends can find a batch open; the deletes and new versions
// sent before it began reach the merged segment once that batch commits.
TEST_F(ActorTest, AnOwnMergeStartedWithABatchOpenTakesItsWrites) {
  segment_bound_ = 4;
  auto hold = std::make_shared<MergeHold>();
  EngineOptions o = options();
  o.actor.merge_gate = [hold] { hold->gate(); };
  open_with(std::move(o));
  // Thirteen commits: four merges run held, the last three segments wait for a merge thread.
  for (std::uint32_t i = 1; i <= 13; ++i) {
    ASSERT_TRUE(upsert(i, "first version " + std::to_string(i)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
  }
  ASSERT_TRUE(hold->wait_entered());
  ASSERT_TRUE(handle_->delete_by_file_id(12, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(upsert(11, "second version").ok());
  hold->release();
  ASSERT_TRUE(settles_to([this] { return segments(); }, 4)) << segments();
  EXPECT_EQ(docs_of(12), 1u);  // not committed yet
  ASSERT_TRUE(handle_->send_commit(true).ok());
  for (int round = 0; round < 2; ++round) {
    const auto& f = *handle_->fields();
    EXPECT_EQ(handle_->searcher()->num_docs(), 12u) << round;
    EXPECT_EQ(docs_of(12), 0u) << round;
    EXPECT_EQ(docs_of(11), 1u) << round;
    auto second = handle_->searcher()->term_docs(lumbra::Term::from_field_text(f.content, "second"));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->size(), 1u) << round;
    handle_.reset();
    open();
  }
}

// A segment above the large size stays as it is through the commits that follow; the small ones
// around it are merged within the bound.
TEST_F(ActorTest, OwnMergesLeaveLargeSegmentsAlone) {
  segment_bound_ = 4;
  EngineOptions o = options();
  o.actor.large_docs = 50;  // more than the 30 small ones together
  open_with(std::move(o));
  for (std::uint32_t i = 1; i <= 60; ++i) ASSERT_TRUE(upsert(i, "large text " + std::to_string(i)).ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  auto first = handle_->index()->load_metas();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->segments.size(), 1u);
  const auto large = first->segments[0].id();
  const auto count = [this] { return segments(); };
  for (std::uint32_t i = 100; i < 130; ++i) {
    ASSERT_TRUE(upsert(i, "small text " + std::to_string(i)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
    ASSERT_TRUE(settles_to(count, 4)) << "commit " << i << " left " << segments();
  }
  auto meta = handle_->index()->load_metas();
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(std::any_of(meta->segments.begin(), meta->segments.end(), [&](const auto& m) { return m.id() == large; }));
  EXPECT_EQ(handle_->searcher()->num_docs(), 90u);
}

// Once the commits stop, the merges stop: none takes a lone segment (it would only be rewritten
// and planned again at its end), not even one of exactly the large size, and a bound below what
// the large segments alone make plans nothing for ever.
TEST_F(ActorTest, OwnMergesEndWhenTheCommitsDo) {
  for (const std::size_t bound : {std::size_t{1}, std::size_t{6}}) {
    SCOPED_TRACE(bound);
    segment_bound_ = bound;
    auto merges = std::make_shared<std::atomic<int>>(0);
    EngineOptions o = options();
    o.actor.large_docs = 4;
    o.actor.merge_gate = [merges] { merges->fetch_add(1); };
    open_with(std::move(o));
    for (std::uint32_t i = 1; i <= 40; ++i) {
      ASSERT_TRUE(upsert(i, "doc " + std::to_string(i)).ok());
      ASSERT_TRUE(handle_->send_commit(true).ok());
    }
    int seen = -1;
    for (int i = 0; i < 200 && merges->load() != seen; ++i) {
      seen = merges->load();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(merges->load(), seen) << "merges went on with no commit coming";
    EXPECT_EQ(handle_->searcher()->num_docs(), 40u);
    handle_.reset();
  }
}

// A merge of the actor's own starts right after a commit, whatever writes follow: deletes and
// new versions committed while it runs and others still uncommitted at its end must all reach
// the merged segment, and nothing deleted comes back.
TEST_F(ActorTest, WritesDeletesAndCommitsGoOnDuringAnOwnMerge) {
  segment_bound_ = 8;
  auto hold = std::make_shared<MergeHold>();
  EngineOptions o = options();
  o.actor.merge_gate = [hold] { hold->gate(); };
  open_with(std::move(o));
  // The first six segments go into one merge once the count nears the bound, held at its end;
  // the ones after it, past the bound, into two more, held as well.
  for (std::uint32_t i = 1; i <= 9; ++i) {
    ASSERT_TRUE(upsert(i, "first version " + std::to_string(i)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
  }
  ASSERT_TRUE(hold->wait_entered());
  ASSERT_TRUE(handle_->delete_by_file_id(1, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(upsert(2, "replaced during the merge").ok());
  ASSERT_TRUE(upsert(100, "arrived during the merge").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  ASSERT_TRUE(handle_->delete_by_file_id(3, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(upsert(4, "replaced after the merge").ok());
  EXPECT_EQ(segments(), 10u);
  hold->release();
  ASSERT_TRUE(settles_to([this] { return segments(); }, 3)) << segments();
  EXPECT_EQ(docs_of(1), 0u);
  EXPECT_EQ(docs_of(3), 1u);  // not committed yet
  ASSERT_TRUE(handle_->send_commit(true).ok());

  for (int round = 0; round < 2; ++round) {
    const auto& f = *handle_->fields();  // the engine's: each reopen makes new ones
    for (std::uint32_t id : {2u, 4u, 5u, 6u, 7u, 8u, 9u, 100u}) EXPECT_EQ(docs_of(id), 1u) << round << " " << id;
    EXPECT_EQ(docs_of(1), 0u) << round;
    EXPECT_EQ(docs_of(3), 0u) << round;
    EXPECT_EQ(handle_->searcher()->num_docs(), 8u) << round;
    for (const auto& [word, n] : {std::pair{"first", 5u}, std::pair{"replaced", 2u}}) {
      auto hits = handle_->searcher()->term_docs(lumbra::Term::from_field_text(f.content, word));
      ASSERT_TRUE(hits.ok());
      EXPECT_EQ(hits->size(), n) << round << " " << word;
    }
    handle_.reset();
    open();
  }
}

// A clearing while an own merge runs takes that merge's segments away; the merges of the index
// that follows go on at once.
TEST_F(ActorTest, AClearingDuringAnOwnMergeLeavesMergesGoingOn) {
  segment_bound_ = 4;
  auto hold = std::make_shared<MergeHold>();
  EngineOptions o = options();
  o.actor.merge_gate = [hold] { hold->gate(); };
  open_with(std::move(o));
  for (std::uint32_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(upsert(i, "old text " + std::to_string(i)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
  }
  ASSERT_TRUE(hold->wait_entered());
  ASSERT_TRUE(handle_->request_delete_all().ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  hold->release();
  const auto count = [this] { return segments(); };
  for (std::uint32_t i = 10; i < 40; ++i) {
    ASSERT_TRUE(upsert(i, "new text " + std::to_string(i)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok());
    ASSERT_TRUE(settles_to(count, 4)) << "commit " << i << " left " << segments();
  }
  EXPECT_FALSE(snap().degraded_mode);
  EXPECT_EQ(handle_->searcher()->num_docs(), 30u);
  EXPECT_EQ(docs_of(1), 0u);
}

TEST_F(ActorTest, AFailedOwnMergeLeavesIndexingGoingOn) {
  segment_bound_ = 2;
  auto gated = std::make_shared<std::atomic<int>>(0);
  auto failing = std::make_shared<std::atomic<bool>>(true);
  EngineOptions o = options();
  o.actor.merge_gate = [gated, failing] {
    gated->fetch_add(1);
    if (failing->load()) throw std::runtime_error("merge failed");
  };
  open_with(std::move(o));
  for (std::uint32_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE(upsert(i, "text " + std::to_string(i)).ok());
    ASSERT_TRUE(handle_->send_commit(true).ok()) << i;
  }
  // The merges run on the writer's threads: the first failure may come after the last commit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gated->load() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The merges started before the first failure was seen (at most one a merge thread), and no
  // more while it is recent.
  EXPECT_GE(gated->load(), 1);
  EXPECT_LE(gated->load(), 4);
  EXPECT_EQ(segments(), 10u);
  EXPECT_FALSE(snap().degraded_mode);
  EXPECT_EQ(handle_->searcher()->num_docs(), 10u);

  failing->store(false);
  clock_->advance(std::chrono::seconds(31));
  ASSERT_TRUE(upsert(11, "text 11").ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  ASSERT_TRUE(settles_to([this] { return segments(); }, 2)) << segments();
  EXPECT_EQ(handle_->searcher()->num_docs(), 11u);
  for (std::uint32_t i = 1; i <= 11; ++i) EXPECT_EQ(docs_of(i), 1u) << i;
}

namespace {
constexpr const char* kKillDirVar = "VX_COMPACTION_KILL_DIR";
constexpr std::uint32_t kKillDocs = 40;
}  // namespace

// Runs only as the child of the test below: killed while a compaction merge's result is written
// and not yet in the index.
TEST(CompactionKillChild, KilledDuringTheMerge) {
  const char* d = std::getenv(kKillDirVar);
  if (!d) GTEST_SKIP() << "child of ActorTest.KillDuringACompactionMergeKeepsEveryCommittedDocument";
  EngineOptions o;
  o.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) {
    tessaro_lib::scanner::tokenizer::register_main_analyzers(m);
  };
  o.actor.indexing_threads = 1;
  o.actor.merge_gate = [] { ::raise(SIGKILL); };
  FtsEngineHandle h;
  ASSERT_TRUE(h.open_engine(d, std::move(o)).ok());
  (void)h.request_compaction();
  ADD_FAILURE() << "the merge did not run";
}

TEST_F(ActorTest, KillDuringACompactionMergeKeepsEveryCommittedDocument) {
  if (std::getenv(kKillDirVar)) GTEST_SKIP();
  open();
  for (std::uint32_t i = 1; i <= kKillDocs; ++i) {
    ASSERT_TRUE(upsert(i, "kept text " + std::to_string(i)).ok());
    if (i % 4 == 0) {
      ASSERT_TRUE(handle_->send_commit(true).ok());
    }
  }
  ASSERT_TRUE(handle_->delete_by_file_id(7, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(handle_->send_commit(true).ok());
  ASSERT_EQ(segments(), 10u);
  handle_.reset();
  const std::string meta = read_file(dir_ / "fts" / "meta.json");

  const int status = lumbra::testing::run_self_child("CompactionKillChild.KilledDuringTheMerge", kKillDirVar,
                                                     (dir_ / "fts").string());
  ASSERT_GE(status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(read_file(dir_ / "fts" / "meta.json"), meta);

  // Every committed document is there, the lock is free, and the next compaction takes the place
  // of the one that was cut short, leaving no file of it behind.
  open();
  EXPECT_EQ(segments(), 10u);
  EXPECT_EQ(handle_->searcher()->num_docs(), kKillDocs - 1);
  for (std::uint32_t i = 1; i <= kKillDocs; ++i) EXPECT_EQ(docs_of(i), i == 7 ? 0u : 1u) << i;
  auto r = handle_->request_compaction();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->kind, MaintenanceOutcome::Kind::Merged) << r->text;
  EXPECT_EQ(segments(), 1u);
  EXPECT_EQ(handle_->searcher()->num_docs(), kKillDocs - 1);
  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(dir_ / "fts")) {
    const std::string name = e.path().filename().string();
    if (name.size() > 33 && name[32] == '.') on_disk.insert(name.substr(0, 32));
  }
  EXPECT_EQ(on_disk, (std::set<std::string>{r->text}));
}

TEST_F(ActorTest, WriteFreezeRefusesChecksButNotTheCommitThread) {
  open();
  ASSERT_TRUE(upsert(1, "before").ok());
  freeze_ = 2;
  auto frozen = upsert(2, "frozen");
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error(), "INDEX_WRITE_FROZEN");
  EXPECT_EQ(handle_->request_delete_all().error(), "INDEX_WRITE_FROZEN");
  auto checked = handle_->send_commit(false);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "INDEX_WRITE_FROZEN");
  EXPECT_EQ(checked.error().kind, ActorCallError::Kind::EngineError);
  // The commit thread skips the check.
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(docs_of(1), 1u);

  // The refused upsert left a submitted and a rejected event at the adapter boundary.
  const FtsActorStatus s = snap();
  int submitted = 0, rejected = 0;
  for (const auto& e : s.recent_write_events)
    if (e.op == FtsWriteOp::UpsertDocument && e.detail.file_id == 2 && e.boundary == FtsWriteBoundary::Adapter) {
      submitted += e.status == FtsWriteStatus::Submitted;
      rejected += e.status == FtsWriteStatus::Rejected && e.error_debug == "INDEX_WRITE_FROZEN";
    }
  EXPECT_EQ(submitted, 1);
  EXPECT_EQ(rejected, 1);
  freeze_ = 0;
  EXPECT_TRUE(handle_->request_delete_all().ok());
  ASSERT_TRUE(handle_->send_commit(false).ok());
  EXPECT_EQ(handle_->searcher()->num_docs(), 0u);
}

// The writes sent in one call are taken back to back, each answered on its own: a delete sent
// while the actor checks the first one's guard (a removal committed after that check) comes behind
// the last of them, however many there are (here more than the channel holds), and the file it
// removes keeps no document.
TEST_F(ActorTest, TheWritesOfOneCallAreTakenBeforeADeleteSentDuringTheirFirstCheck) {
  open();
  constexpr std::uint32_t kWrites = 2 * kActorChannelCapacity;
  const std::uint32_t removed = kWrites;
  const auto& f = *handle_->fields();
  auto delete_sent = [&] {
    for (const auto& e : handle_->status()->snapshot(0).recent_write_events)
      if (e.op == FtsWriteOp::DeleteTerm && e.detail.file_id == removed) return true;
    return false;
  };
  std::thread remover;
  std::vector<FtsEngineHandle::Upsert> writes;
  for (std::uint32_t id = 1; id <= kWrites; ++id) {
    const std::string path = "/docs/f" + std::to_string(id) + ".txt";
    FtsEngineHandle::Upsert w{id, build_content_document(f, 1, id, "f.txt", path, 100, 4, "text"),
                              write_event_file_detail(id, 1, path, 4, 4), std::nullopt};
    if (id == 1)
      w.guard = WriteGuardCheck{id, 1, [&] {
                                  remover = std::thread([&] {
                                    EXPECT_TRUE(handle_->delete_by_file_id(
                                        removed, write_event_file_detail(removed, 1, "/docs/gone.txt", 0, std::nullopt),
                                        std::nullopt).ok());
                                  });
                                  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                  while (!delete_sent() && std::chrono::steady_clock::now() < deadline)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  EXPECT_TRUE(delete_sent()) << "the delete never left for the actor";
                                  return GuardVerdict{};
                                }};
    if (id == 2) w.guard = WriteGuardCheck{id, 1, [] { return GuardVerdict{GuardVerdict::Kind::Stale, ""}; }};
    writes.push_back(std::move(w));
  }
  const auto answers = handle_->send_upserts(std::move(writes));
  ASSERT_TRUE(remover.joinable());
  remover.join();
  ASSERT_EQ(answers.size(), kWrites);
  for (std::uint32_t i = 0; i < kWrites; ++i) EXPECT_EQ(answers[i].ok(), i != 1) << i;
  EXPECT_EQ(answers[1].error(), "FTS_STALE_CLAIM");
  ASSERT_TRUE(handle_->send_commit(true).ok());
  EXPECT_EQ(docs_of(removed), 0u) << "the delete came between the writes";
  EXPECT_EQ(docs_of(1), 1u);
  EXPECT_EQ(docs_of(2), 0u);
  EXPECT_EQ(handle_->searcher()->num_docs(), kWrites - 2);
}

TEST(ActorErrors, ClassificationByVariantTextAndErrno) {
  struct Case {
    const char* what;
    LumbraError error;
    bool system, rebuild;
  };
  const Case cases[] = {
      {"EACCES", os_error(EACCES), true, true},
      {"EPERM", os_error(EPERM), true, true},
      {"EBUSY", os_error(EBUSY), true, true},
      {"ETXTBSY", os_error(ETXTBSY), true, true},
      {"ENOENT", os_error(ENOENT), true, false},
      {"lock", LumbraError::lock_failure(lumbra::LockError::busy()), true, true},
      {"thread", LumbraError(LumbraError::ErrorInThread{"boom"}), true, true},
      {"degraded", LumbraError::system_error("Engine DEGRADED"), true, false},
      {"corruption", LumbraError::data_corruption("checksum mismatch"), false, false},
      {"access text", LumbraError::internal("write: os error 13"), true, true},
      {"busy text", LumbraError::internal("rename: os error 16"), true, true},
      {"other os text", LumbraError::internal("read: os error 2"), true, false},
      {"mmap text", LumbraError::internal("MMap of segment failed"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_system_error(c.error), c.system) << c.what << ": " << c.error.debug();
    EXPECT_EQ(worth_rebuild(c.error), c.rebuild) << c.what << ": " << c.error.debug();
  }
}

TEST(ActorStatusStore, RingsSequencesAndErrorTexts) {
  FtsActorStatusStore store;
  store.set_actor_run_id(3);
  FtsActorStatus empty = store.snapshot(0);
  EXPECT_FALSE(empty.last_success_seq || empty.last_submitted_seq || empty.first_observed_failure_seq);

  const FtsWriteStatus order[] = {FtsWriteStatus::Submitted, FtsWriteStatus::Success, FtsWriteStatus::Error,
                                  FtsWriteStatus::Submitted};
  for (auto st : order) store.record_write_event(FtsWriteOp::Commit, FtsWriteStage::Send, {}, st);
  FtsActorStatus s = store.snapshot(5);
  EXPECT_EQ(s.last_success_seq, 2u);
  EXPECT_EQ(s.last_submitted_seq, 4u);
  EXPECT_EQ(s.first_observed_failure_seq, 3u);
  EXPECT_EQ(s.recent_write_events[0].actor_run_id, 3u);
  EXPECT_EQ(s.channel_len, 5u);

  for (int i = 0; i < 296; ++i)
    store.record_write_event(FtsWriteOp::Commit, FtsWriteStage::Send, {}, FtsWriteStatus::Success);
  s = store.snapshot(0);
  ASSERT_EQ(s.recent_write_events.size(), 256u);
  EXPECT_EQ(s.recent_write_events.front().seq, 45u);
  EXPECT_EQ(s.recent_write_events.back().seq, 300u);
  EXPECT_FALSE(s.first_observed_failure_seq.has_value());  // the error left the ring

  const std::string long_text = std::string(952, 'a') + std::string(2048, 'b');
  auto e = build_write_event(1, 1, FtsWriteBoundary::Actor, FtsWriteStage::ApplyCommit, FtsWriteOp::Commit, {},
                             FtsWriteStatus::Error, std::nullopt, long_text);
  EXPECT_EQ(*e.error_debug, std::string(2048, 'b'));
  EXPECT_FALSE(e.writer_killed_observed);
  e = build_write_event(1, 1, FtsWriteBoundary::Actor, FtsWriteStage::ApplyCommit, FtsWriteOp::Commit, {},
                        FtsWriteStatus::Error, std::nullopt, "The Index Writer Was Killed");
  EXPECT_TRUE(e.writer_killed_observed);
  EXPECT_EQ(keep_last_chars("会议纪要", 2), "纪要");

  EXPECT_EQ(error_code_of({FtsActorError::Kind::StaleClaim, "anything"}), "FTS_STALE_CLAIM");
  EXPECT_EQ(error_code_of({FtsActorError::Kind::GuardDbBusy, "database is locked"}),
            "FTS_GUARD_DB_BUSY|database is locked");
}

TEST(ActorStatusStore, ExportedSnapshotRedactsTheNameTail) {
  FtsActorStatusStore store;
  store.record_write_event(FtsWriteOp::UpsertDocument, FtsWriteStage::Send,
                           write_event_file_detail(1, 2, "/home/u/secret plan.docx", 10, 5), FtsWriteStatus::Submitted);
  const auto j = write_actor_status(store.snapshot(0), [](const std::string&) { return std::string("[redacted]"); });
  const auto& ev = j["recent_write_events"][0];
  EXPECT_EQ(ev["path_tail"], "[redacted]");
  EXPECT_EQ(ev["ext"], "docx");
  EXPECT_EQ(ev["status"], "submitted");
  EXPECT_EQ(j.dump().find("secret"), std::string::npos);
  // Keys print in ascending order.
  EXPECT_EQ(j.begin().key(), "actor_healthy");
}

TEST(ActorStatusStore, FileDetailOfAPath) {
  const std::string name100(100, 'n');
  auto d = write_event_file_detail(1, 2, "/x/" + name100, 9, std::nullopt);
  EXPECT_EQ(*d.path_tail, std::string(80, 'n'));
  EXPECT_FALSE(d.ext.has_value());
  d = write_event_file_detail(1, 2, "/x/Report.PDF", 9, 4);
  EXPECT_EQ(*d.path_tail, "Report.PDF");
  EXPECT_EQ(*d.ext, "pdf");
  EXPECT_EQ(d.path_hash->size(), 16u);
  d = write_event_file_detail(1, 2, "", 0, std::nullopt);
  EXPECT_FALSE(d.path_tail || d.ext);
  EXPECT_EQ(*d.path_hash, "e3b0c44298fc1c14");
  d = write_event_file_detail(1, 2, "/x/.bashrc", 0, std::nullopt);
  EXPECT_FALSE(d.ext.has_value());
  // The name and extension are split as a filesystem path splits them.
  struct Case {
    std::string path;
    std::string tail;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"/x/a.b.TXT", "a.b.TXT", "txt"}, {"/x/dir/", "/x/dir/", std::nullopt},  {"/", "/", std::nullopt},
      {"a.md", "a.md", "md"},           {"/x/..", "..", std::nullopt},          {"/x/.", ".", std::nullopt},
      {"/x/name.", "name.", std::nullopt}, {"/x//b.csv", "b.csv", "csv"},      {"/x/.hidden.md", ".hidden.md", "md"},
      {"/x.y/z", "z", std::nullopt},    {"/x/\xff.txt", "/x/\xff.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    d = write_event_file_detail(1, 2, c.path, 0, std::nullopt);
    EXPECT_EQ(d.path_tail, std::optional<std::string>(c.tail)) << c.path;
    EXPECT_EQ(d.ext, c.ext) << c.path;
  }
}

TEST(ActorStatusStore, EntriesWithoutDetailsWriteEveryKeyAsNull) {
  FtsActorStatusStore store;
  store.record_write_event(FtsWriteOp::Barrier, FtsWriteStage::Recv, {}, FtsWriteStatus::Success);
  store.push_recovery_attempt(3, 4, "writer_killed", false, std::string_view("boom"));
  const auto j = write_actor_status(store.snapshot(0), nullptr);
  const auto& ev = j["recent_write_events"][0];
  for (const char* k : {"file_id", "dir_id", "path_hash", "path_tail", "ext", "file_size", "content_len", "elapsed_ms",
                        "error_debug"}) {
    ASSERT_TRUE(ev.contains(k)) << k;
    EXPECT_TRUE(ev[k].is_null()) << k;
  }
  EXPECT_EQ(ev["op"], "barrier");
  EXPECT_EQ(ev["stage"], "recv");
  EXPECT_EQ(ev["boundary"], "adapter");
  EXPECT_EQ(ev["writer_killed_observed"], false);
  EXPECT_EQ(ev.size(), 17u);
  const auto& a = j["recent_recovery_attempts"][0];
  EXPECT_EQ(a.dump(), R"({"actor_run_id":3,"batch_id":4,"error_debug":"boom","reason":"writer_killed","success":false})");
}
