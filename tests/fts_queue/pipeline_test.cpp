// The pipeline's side: staged claim candidates, source classes and files found missing.
#include <fstream>
#include <optional>
#include <utility>

#include "fixture.h"
#include "scanner/indexer/task_selection.h"

#include <sqlite3.h>

namespace fts_queue_test {
namespace {

namespace ix = tessaro_lib::scanner::indexer;
using Pipeline = QueueDb;

TEST(SourceClass, FollowsTheSourceAndAnEarlierError) {
  using C = ix::TaskSourceClass;
  struct Case {
    const char* source;
    bool error;
    C cls;
  } cases[] = {{"ocr_projection", true, C::ProjectionOrRebuild},  {"manual_rebuild", true, C::AfterError},
               {"ocr_projection", false, C::ProjectionOrRebuild}, {"manual_rebuild", false, C::ProjectionOrRebuild},
               {"text_classifier_rebuild", false, C::ContentRefresh}, {"watcher_content_changed", false, C::ContentRefresh},
               {"manual_rebuild_retry", false, C::ContentRefresh},   {"scan", false, C::Ordinary},
               {"Scan_Modified", false, C::Ordinary},                 {"fts_extract", false, C::Ordinary}};
  for (const auto& c : cases) EXPECT_EQ(ix::classify_task_source(c.source, c.error), c.cls) << c.source;
}

TEST_F(Pipeline, DeletionsComeFirstThenMetadataThenContent) {
  int64_t d1 = file("d1.txt", 1, "pending_delete", "scan", 300);
  int64_t d2 = file("d2.txt", 1, "pending_delete", "scan", 200);
  exec("UPDATE files SET status = 'deleted' WHERE id IN (?1, ?2)", {d1, d2});
  std::vector<int64_t> scans;
  for (int k = 0; k < 5; ++k) scans.push_back(file("s" + std::to_string(k) + ".txt", 1, "pending", "scan", 500 - k));
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL WHERE source = 'scan' AND status = 'pending'");
  int64_t content = file("c.txt", 1, "pending", "manual_reanalysis", 1);

  auto three = ix::select_claim_candidates(conn(), 3);
  ASSERT_TRUE(three.ok()) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].file_id, d2);
  EXPECT_EQ((*three)[1].file_id, d1);
  EXPECT_EQ((*three)[2].file_id, scans[4]);  // the oldest scan task
  EXPECT_TRUE((*three)[2].needs_metadata_visibility);
  EXPECT_FALSE((*three)[0].needs_metadata_visibility);

  auto all = ix::select_claim_candidates(conn(), 50);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 8u);
  EXPECT_EQ(all->back().file_id, content);
  EXPECT_TRUE(ix::select_claim_candidates(conn(), 0)->empty());
  auto peek = ix::peek_delete_candidates(conn(), 10);
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(peek->size(), 2u);
}

TEST_F(Pipeline, PriorityContentRespectsAnalysis) {
  int64_t rebuild_image = file("a.png", 1, "pending", "manual_rebuild", 10);
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {rebuild_image});
  int64_t ocr = file("b.png", 1, "pending", "ocr_projection", 30);
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {ocr});
  int64_t plain = file("c.txt", 1, "pending", "scan", 5);
  int64_t rebuild = file("d.txt", 1, "pending", "manual_rebuild", 40);
  auto rows = ix::select_claim_candidates(conn(), 10);
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::vector<int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.file_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{ocr, rebuild, plain}));
}

// A claim round's cost must not grow with the queue: the priority stage once read every pending
// task to find none of its sources. Counted in SQLite virtual machine steps.
TEST_F(Pipeline, AClaimRoundReadsAboutAsMuchOfALongQueueAsOfAShortOne) {
  auto steps_for_round = [&] {
    std::uint64_t steps = 0;
    sqlite3_progress_handler(
        conn().raw(), 1, [](void* n) { return ++*static_cast<std::uint64_t*>(n), 0; }, &steps);
    auto rows = ix::select_claim_candidates(conn(), 64);
    sqlite3_progress_handler(conn().raw(), 0, nullptr, nullptr);
    EXPECT_TRUE(rows.ok() && rows->size() == 64u);
    return steps;
  };
  exec("BEGIN");
  for (int k = 0; k < 100; ++k) file("short" + std::to_string(k) + ".txt", 1, "pending", "scan", 1000 + k);
  exec("COMMIT");
  const std::uint64_t short_queue = steps_for_round();
  exec("BEGIN");
  for (int k = 0; k < 4000; ++k) file("long" + std::to_string(k) + ".txt", 1, "pending", "scan", 2000 + k);
  exec("COMMIT");
  const std::uint64_t long_queue = steps_for_round();
  EXPECT_LT(long_queue, short_queue * 2) << short_queue << " steps for 100 tasks, " << long_queue << " for 4100";

  // Its reused statements stay compiled: a bound value the planner had used expired them.
  auto reprepared = [&](bool reset) {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn().raw(), nullptr); st; st = sqlite3_next_stmt(conn().raw(), st))
      n += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, reset);
    return n;
  };
  reprepared(true);
  EXPECT_TRUE(ix::select_claim_candidates(conn(), 64).ok());
  EXPECT_EQ(reprepared(false), 0);
}

// Files held in flight are left out of every stage, and a round of any limit takes the head of
// the same order: the stages that share one read of the metadata queue keep their order, also
// when that read fills up with tasks of the later stage.
TEST_F(Pipeline, EveryLimitTakesTheHeadOfOneOrderWithoutTheHeldFiles) {
  auto missing = [&](int64_t id) {
    exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL "
         "WHERE file_id = ?1", {id});
    return id;
  };
  const int64_t s1 = missing(file("s1.txt", 1, "pending", "scan", 10));
  const int64_t s2 = missing(file("s2.txt", 1, "pending", "scan_modified", 20));
  const int64_t s3 = missing(file("s3.txt", 1, "pending", "scan_modified", 30));
  const int64_t o1 = missing(file("o1.txt", 1, "pending", "watcher_content_changed", 15));
  const int64_t o2 = missing(file("o2.txt", 1, "pending", "manual_reanalysis", 25));
  const int64_t sd = missing(file("sd.txt", 1, "done", "scan", 12));
  const int64_t od = missing(file("od.txt", 1, "done", "initial", 5));
  const int64_t c1 = file("c1.txt", 1, "pending", "scan", 1);
  const int64_t c2 = file("c2.txt", 1, "pending", "scan", 2);
  const int64_t c3 = file("c3.txt", 1, "pending", "scan", 3);
  exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {c3});
  const int64_t p1 = file("p1.png", 1, "pending", "ocr_projection", 4);
  const int64_t d1 = file("d1.txt", 1, "pending_delete", "scan", 40);
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {d1});
  const std::string held = "[" + std::to_string(s2) + "," + std::to_string(o2) + "," + std::to_string(c2) + "]";
  const std::vector<int64_t> order{d1, s1, sd, s3, od, o1, p1, c1};
  for (std::size_t limit = 0; limit <= order.size() + 1; ++limit) {
    auto rows = ix::select_claim_candidates(conn(), static_cast<int64_t>(limit), held);
    ASSERT_TRUE(rows.ok()) << rows.error();
    std::vector<int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.file_id);
    EXPECT_EQ(ids, std::vector<int64_t>(order.begin(), order.begin() + std::min(limit, order.size())))
        << "limit " << limit;
  }
}

// A round that finds the queue held in flight, short of its limit, reads it about once: its
// stages once each walked the held tasks again to find nothing of their kind.
TEST_F(Pipeline, ARoundShortOfItsLimitReadsTheHeldQueueOnce) {
  std::vector<int64_t> held_ids;
  exec("BEGIN");
  for (int k = 0; k < 2000; ++k) held_ids.push_back(file("h" + std::to_string(k) + ".txt", 1, "pending", "scan", 1000 + k));
  for (int k = 0; k < 10; ++k) file("free" + std::to_string(k) + ".txt", 1, "pending", "scan", 4000 + k);
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL");
  exec("COMMIT");
  const std::string held = tessaro_lib::fts_queue::json_id_array(held_ids);
  auto steps_for_round = [&](std::size_t expected) {
    std::uint64_t steps = 0;
    sqlite3_progress_handler(
        conn().raw(), 1, [](void* n) { return ++*static_cast<std::uint64_t*>(n), 0; }, &steps);
    auto rows = ix::select_claim_candidates(conn(), 64, held);
    sqlite3_progress_handler(conn().raw(), 0, nullptr, nullptr);
    EXPECT_TRUE(rows.ok() && rows->size() == expected) << (rows.ok() ? rows->size() : 0);
    return steps;
  };
  const std::uint64_t short_round = steps_for_round(10);
  exec("BEGIN");
  for (int k = 0; k < 100; ++k) file("more" + std::to_string(k) + ".txt", 1, "pending", "scan", 5000 + k);
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL");
  exec("COMMIT");
  const std::uint64_t full_round = steps_for_round(64);
  EXPECT_LT(short_round, full_round * 11 / 10) << short_round << " steps short of the limit, " << full_round << " full";
}

// The reader's own table of held files follows the held set from read to read (files joining,
// leaving, all of them leaving, a reopened connection, a failed read) and its reads give what a
// read with the whole set gives; between reads it writes only the files that came or went, and
// its connection holds no transaction that would keep a later commit from its next read.
TEST_F(Pipeline, AReaderLeavesOutTheHeldSetOfEachReadWritingOnlyItsChanges) {
  exec("BEGIN");
  std::vector<int64_t> ids;
  for (int k = 0; k < 2000; ++k) ids.push_back(file("r" + std::to_string(k) + ".txt", 1, "pending", "scan", 1000 + k));
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL");
  exec("COMMIT");
  sqlite3* raw = nullptr;
  bool broken = false;  // the next open gives a connection without the tables
  ix::CandidateReader reader([&]() -> tessaro_lib::support::Result<sql::Connection> {
    if (std::exchange(broken, false)) {
      auto m = sql::Connection::open_memory();
      if (m.ok()) raw = m->raw();
      return m;
    }
    auto c = database::open_unmapped_connection();
    if (c.ok()) raw = c->raw();
    return c;
  });
  auto held_of = [&](std::size_t from, std::size_t to, std::size_t every = 0) {
    std::unordered_map<int64_t, uint64_t> held;
    for (std::size_t i = from; i < to; ++i) held.emplace(ids[i], 1);
    for (std::size_t i = 0; every && i < 1500; i += every) held.emplace(ids[i], 1);
    return held;
  };
  auto file_ids = [](const auto& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.file_id);
    return out;
  };
  struct Step {
    std::size_t from, to;  // the held files: ids[from, to)
    bool reopen;
    bool failed_first;  // a read on a connection without the tables fails first
    int writes;         // rows the reader's table takes, or -1 when not counted
    std::size_t every = 0;  // and every so many of the first 1500 held too
  } steps[] = {{0, 1500, false, false, -1}, {0, 1500, false, false, 0},     {1, 1501, false, false, 2},
               {1, 1501, true, false, -1},  {1, 1501, false, false, 0},     {1, 1501, false, true, 1500},
               {0, 0, false, false, 1287, 7}, {1, 1501, false, false, -1}, {0, 0, false, false, 1500},
               {10, 20, false, false, 10},  {10, 20, true, false, -1}};
  for (const auto& step : steps) {
    if (step.reopen) reader.close();
    const auto held = held_of(step.from, step.to, step.every);
    if (step.failed_first) {
      reader.close();
      broken = true;
      EXPECT_FALSE(reader.read(64, held, 0).ok());
      raw = nullptr;  // dropped with the failed read
    }
    std::vector<int64_t> sorted;
    for (const auto& [id, unused] : held) sorted.push_back(id);
    std::sort(sorted.begin(), sorted.end());
    const int before = raw ? sqlite3_total_changes(raw) : 0;
    auto got = reader.read(64, held, 0);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(sqlite3_txn_state(raw, "main"), SQLITE_TXN_NONE) << step.from << ".." << step.to;
    if (step.writes >= 0) {
      EXPECT_EQ(sqlite3_total_changes(raw) - before, step.writes) << step.from << ".." << step.to;
    }
    auto want = ix::select_claim_candidates(conn(), 64, sorted.empty() ? "" : q::json_id_array(sorted));
    ASSERT_TRUE(want.ok()) << want.error();
    EXPECT_EQ(file_ids(*got), file_ids(*want)) << step.from << ".." << step.to << (step.reopen ? " reopened" : "");
    ASSERT_EQ(got->size(), 64u);
    EXPECT_EQ(got->front().file_id, ids[step.every ? 1 : step.from == 0 ? step.to : 0]) << step.from << ".." << step.to;
  }
  // A task committed between two reads, older than every other, leads the next read (its queuing
  // counted, as the program's does).
  const int64_t fresh = file("fresh.txt", 1, "pending", "scan", 500);
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL");
  auto got = reader.read(64, held_of(10, 20), 1);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front().file_id, fresh);
}

TEST_F(Pipeline, AFileGoneFromAReadableDirectoryIsRetired) {
  int64_t gone = file("gone.txt", 3);
  int64_t here = file("here.txt", 3);
  std::ofstream(root() / "here.txt") << "x";
  exec("INSERT OR IGNORE INTO tags (name) VALUES ('kept')");
  exec("INSERT INTO file_tags (file_id, tag_id) SELECT ?1, id FROM tags WHERE name = 'kept'", {gone});

  auto retired = ix::confirm_physical_missing(gone, dir, 3);
  ASSERT_TRUE(retired.ok()) << retired.error();
  EXPECT_TRUE(*retired);
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {gone}), "deleted");
  EXPECT_EQ(text("SELECT deleted_reason FROM files WHERE id = ?1", {gone}), "physical_missing");
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {gone}), 4);
  EXPECT_EQ(task_status(gone), "pending_delete");
  EXPECT_EQ(col(gone, "source"), "fts_extract");
  EXPECT_EQ(col(gone, "observed_file_state_version"), "4");
  // A missing file keeps its tags for its return.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {gone}), 1);

  // Present, at another version, or without a version: nothing is retired.
  EXPECT_EQ(ix::confirm_physical_missing(here, dir, 3).error(), "FTS_ADMISSION_PLAN_STALE");
  int64_t again = file("again.txt", 3);
  // Not retired is told apart from retired: the caller's claim is still its own to return.
  for (auto version : {std::optional<int64_t>(2), std::optional<int64_t>()}) {
    auto r = ix::confirm_physical_missing(again, dir, version);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {again}), "active");

  // A directory that cannot be listed is an error, and the file stays.
  exec("INSERT INTO scan_directories (path, enabled) VALUES (?1, 1)", {(root() / "unplugged").string()});
  int64_t unplugged = conn().last_insert_rowid();
  auto err = ix::confirm_physical_missing(again, unplugged, 3);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {again}), "active");
}

TEST_F(Pipeline, SettlingPlansSkipsRowsThatMovedOn) {
  int64_t a = file("a.txt", 1);
  int64_t b = file("b.txt", 1);
  std::vector<ix::PhysicalMissingPlan> plans{{"active", a, dir, 1}, {"active", b, dir, 1}};
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {b});
  auto retired = ix::settle_physical_missing_plans(conn(), plans);
  ASSERT_TRUE(retired.ok()) << retired.error();
  EXPECT_EQ(*retired, 1u);
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {a}), "deleted");
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {b}), "active");
  EXPECT_EQ(*ix::query_count(conn(), "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending_delete'"), 1);
}

}  // namespace
}  // namespace fts_queue_test

namespace fts_queue_test {
namespace {

TEST_F(Pipeline, RowReadersOfLeasesAndDeadlines) {
  struct Case {
    int64_t next;
    int64_t dir_delay;
    int64_t scoped_delay;
  } cases[] = {{1'700'000'000, 10, 10},
               {1'700'000'000'000, 10, 1'700'000'000'000 - 1'699'999'990},
               {1'600'000'000, 0, 0},
               {99'999'999'999, 99'999'999'999 - 1'699'999'990, 99'999'999'999 - 1'699'999'990},
               {100'000'000'000, 0, 100'000'000'000 - 1'699'999'990},
               {INT64_MAX, (INT64_MAX - 1'699'999'990'001 + 999) / 1000, INT64_MAX - 1'699'999'990}};
  for (const auto& c : cases) {
    auto st = conn().prepare("SELECT 7, ?1");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_all({c.next}).ok());
    ASSERT_TRUE(*st->step());
    auto d = q::read_directory_deadline_row(*st, 1'699'999'990, 1'699'999'990'001);
    auto s = q::read_scoped_deadline_row(*st, 1'699'999'990);
    ASSERT_TRUE(d.ok() && s.ok());
    EXPECT_EQ(d->first, 7);
    EXPECT_EQ(d->second, c.dir_delay) << c.next;
    EXPECT_EQ(s->second, c.scoped_delay) << c.next;
  }
  auto text_id = conn().prepare("SELECT 'seven', 5");
  ASSERT_TRUE(*text_id->step());
  EXPECT_EQ(q::read_scoped_deadline_row(*text_id, 0).error_info().kind, tessaro_lib::support::DbKind::ColumnType);

  // The lease-recovery row keeps the status text as stored.
  int64_t id = file("a.txt", 1, "processing_weird");
  exec("UPDATE file_fts_tasks SET lease_expires_at = 5, attempt_id = 2 WHERE file_id = ?1", {id});
  auto rows = sql::query_all<q::ExpiredLeaseRow>(
      conn(), "SELECT file_id, status, claim_id, attempt_id, lease_expires_at, updated_at FROM file_fts_tasks", {},
      [](sql::Statement& st) { return q::read_expired_lease_row(st); });
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].status, "processing_weird");
  EXPECT_FALSE((*rows)[0].claim_id.has_value());
  EXPECT_EQ((*rows)[0].attempt_id, 2);
  EXPECT_EQ((*rows)[0].lease_expires_at, 5);
}

namespace start_tests {
namespace q = tessaro_lib::fts_queue;
constexpr const char* kMissing =
    "f.status='active' AND (t.metadata_visible_at IS NULL OR t.metadata_visible_state_version IS NULL)";

std::vector<int64_t> ids_of(const std::vector<q::FtsTaskCandidate>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.file_id);
  return out;
}
// A queue row of a walk, as the starts see it.
ix::FtsTaskCandidate row(int64_t updated_at, int64_t file_id, bool done = false) {
  ix::FtsTaskCandidate c;
  c.status = done ? q::FtsTaskStatus::Done : q::FtsTaskStatus::Pending;
  c.updated_at = updated_at;
  c.file_id = file_id;
  return c;
}
}  // namespace start_tests

// A read from a key gives what the read from the front gives from that key on: in the middle of a
// second, at its first and last row, past every row, filling its limit within the second or not.
TEST_F(Pipeline, AReadFromAKeyIsTheTailOfTheReadFromTheFront) {
  using namespace start_tests;
  exec("BEGIN");
  std::vector<int64_t> ids;
  for (int k = 0; k < 60; ++k) ids.push_back(file("k" + std::to_string(k) + ".txt", 1, "pending", "scan", 1000 + k / 20));
  exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL");
  exec("COMMIT");
  auto all = q::select_claimable_tasks(conn(), "pending", kMissing, 100);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 60u);
  for (const std::size_t at : {0, 7, 19, 20, 59}) {
    for (const int64_t limit : {3, 30, 100}) {
      const q::WindowMarker from{(*all)[at].updated_at, (*all)[at].file_id};
      auto got = q::select_claimable_tasks(conn(), "pending", kMissing, limit, false, from);
      ASSERT_TRUE(got.ok()) << got.error();
      std::vector<int64_t> want(ids.begin() + at, ids.begin() + std::min<std::size_t>(60, at + limit));
      EXPECT_EQ(ids_of(*got), want) << "from row " << at << ", limit " << limit;
    }
  }
  auto past = q::select_claimable_tasks(conn(), "pending", kMissing, 10, false, q::WindowMarker{1002, ids.back() + 1});
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->empty());
  // Two statuses in one walk, each from its own start or the front, merge into one order.
  exec("UPDATE file_fts_tasks SET status = 'done' WHERE file_id % 3 = 0");
  for (const std::size_t p : {0, 7, 20, 60}) {
    for (const std::size_t d : {0, 5, 21, 60}) {
      for (const int64_t limit : {4, 25, 100}) {
        auto key = [&](std::size_t at) -> std::optional<q::WindowMarker> {
          if (at == 0) return std::nullopt;
          if (at >= ids.size()) return q::WindowMarker{1002, ids.back() + 1};
          return q::WindowMarker{1000 + static_cast<int64_t>(at) / 20, ids[at]};
        };
        const std::array<q::ClaimableWalk, 2> walks{q::ClaimableWalk{"pending", key(p)}, q::ClaimableWalk{"done", key(d)}};
        auto got = q::select_claimable_tasks(conn(), walks, kMissing, limit, false);
        ASSERT_TRUE(got.ok()) << got.error();
        std::vector<int64_t> want;
        for (std::size_t i = 0; i < ids.size() && static_cast<int64_t>(want.size()) < limit; ++i)
          if (i >= (ids[i] % 3 == 0 ? d : p)) want.push_back(ids[i]);
        EXPECT_EQ(ids_of(*got), want) << "pending from " << p << ", done from " << d << ", limit " << limit;
      }
    }
  }
}

// A reader's read of a queue whose front is held in flight starts past the rows it found before,
// once they are held, and walks about as far as a read with nothing held; yet every task that comes
// claimable before that start leads the next read: a held file let go while still pending (one the
// last read passed as held among them), a row of the last read not held, work queued (counted by
// the caller) before the start or in its second with a lower id, a row written in the start's own
// recent second without being counted. A held file let go once done keeps the start.
TEST_F(Pipeline, AReadPastTheHeldFrontStillReadsWhatComesClaimableBeforeItsStart) {
  using namespace start_tests;
  // The rows of a case in the reads' recent seconds are stamped from the clock just before its
  // reads: the cases before it can take seconds on a loaded machine.
  int64_t recent = 0;
  struct Case {
    const char* name;
    std::optional<int64_t> base;  // the queue's oldest second; none: the second before the reads
    std::function<std::optional<int64_t>(std::vector<int64_t>&, std::unordered_map<int64_t, uint64_t>&, uint64_t&)>
        change;  // the task expected to lead the next read, or none: the one after the read's rows
    bool start_kept;
    bool hold_2100 = false;  // ids[2100] is held through the second read, which passes it
  };
  auto let_go = [](std::vector<int64_t>& ids, std::unordered_map<int64_t, uint64_t>& held, std::size_t i) {
    held.erase(ids[i]);
    return ids[i];
  };
  const Case cases[] = {
      {"held file let go while pending", 1000,
       [&](auto& ids, auto& held, auto&) { return std::optional<int64_t>(let_go(ids, held, 5)); }, false},
      {"file the last read passed as held let go while pending", 1000,
       [&](auto& ids, auto& held, auto&) { return std::optional<int64_t>(let_go(ids, held, 2100)); }, false, true},
      {"a settled batch let go, one of its files still pending", 1000,
       [&](auto& ids, auto& held, auto&) {
         for (std::size_t i = 0; i < 1500; ++i) held.erase(ids[i]);
         exec("UPDATE file_fts_tasks SET status = 'done', metadata_visible_at = 60, metadata_visible_state_version = 1 "
              "WHERE file_id BETWEEN ?1 AND ?2 AND file_id <> ?3", {ids[0], ids[1499], ids[700]});
         return std::optional<int64_t>(ids[700]);
       },
       false},
      {"row of the last read not held", 1000,
       [&](auto& ids, auto& held, auto&) { return std::optional<int64_t>(let_go(ids, held, 2090)); }, true},
      {"held file let go once done", 1000,
       [&](auto& ids, auto& held, auto&) {
         exec("UPDATE file_fts_tasks SET status = 'done', metadata_visible_at = 60, metadata_visible_state_version = 1 "
              "WHERE file_id = ?1", {let_go(ids, held, 5)});
         return std::optional<int64_t>();
       },
       true},
      {"work queued before the start", 1000,
       [&](auto&, auto&, auto& queued) {
         const int64_t id = file("old.txt", 1, "pending", "scan", 900);
         exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL WHERE file_id = ?1", {id});
         ++queued;
         return std::optional<int64_t>(id);
       },
       false},
      {"work queued in the start's second with a lower id", 1000,
       [&](auto& ids, auto&, auto& queued) {
         exec("UPDATE file_fts_tasks SET status = 'pending', metadata_visible_at = NULL, updated_at = "
              "(SELECT updated_at FROM file_fts_tasks WHERE file_id = ?2) WHERE file_id = ?1",
              {ids.front() - 1, ids[2000]});
         ++queued;
         return std::optional<int64_t>(ids.front() - 1);
       },
       false},
      {"row of the start's recent second", std::nullopt,
       [&](auto& ids, auto&, auto&) {
         exec("UPDATE file_fts_tasks SET status = 'pending', metadata_visible_at = NULL, updated_at = ?2 "
              "WHERE file_id = ?1", {ids.front() - 1, recent});
         return std::optional<int64_t>(ids.front() - 1);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM file_fts_tasks; DELETE FROM files");
    exec("BEGIN");
    const int64_t done = file("done.txt", 1, "done", "scan", 10);  // one id below every queued one
    std::vector<int64_t> ids;
    for (int k = 0; k < 2200; ++k)
      ids.push_back(file("q" + std::to_string(k) + ".txt", 1, "pending", "scan", c.base.value_or(0) + k / 1000));
    exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL "
         "WHERE status = 'pending'");
    exec("COMMIT");
    if (!c.base) {
      recent = q::unix_now() - 1;
      exec("UPDATE file_fts_tasks SET updated_at = updated_at + ?1 WHERE status = 'pending'", {recent});
    }
    ASSERT_EQ(done, ids.front() - 1);
    sqlite3* raw = nullptr;
    ix::CandidateReader reader([&]() -> tessaro_lib::support::Result<sql::Connection> {
      auto opened = database::open_unmapped_connection();
      if (opened.ok()) raw = opened->raw();
      return opened;
    });
    std::unordered_map<int64_t, uint64_t> held;
    for (std::size_t i = 0; i < 2000; ++i) held.emplace(ids[i], 1);
    uint64_t queued = 6;
    auto read = [&](std::uint64_t* steps) {
      if (steps && raw)
        sqlite3_progress_handler(raw, 1, [](void* n) { return ++*static_cast<std::uint64_t*>(n), 0; }, steps);
      auto rows = reader.read(64, held, queued);
      if (raw) sqlite3_progress_handler(raw, 0, nullptr, nullptr);
      return rows;
    };
    ASSERT_TRUE(read(nullptr).ok());  // opens the connection
    ++queued;
    std::uint64_t front_steps = 0, past_steps = 0;
    auto first = read(&front_steps);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first->front().file_id, ids[2000]);
    for (const auto& r : *first) held.emplace(r.file_id, 1);
    if (c.hold_2100) held.emplace(ids[2100], 1);
    auto again = read(nullptr);
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_EQ(again->front().file_id, ids[2064]);
    ASSERT_EQ(again->back().file_id, ids[c.hold_2100 ? 2128 : 2127]);
    for (const auto& r : *again) held.emplace(r.file_id, 1);
    const auto lead = c.change(ids, held, queued);
    auto next = read(&past_steps);
    ASSERT_TRUE(next.ok()) << next.error();
    ASSERT_FALSE(next->empty());
    EXPECT_EQ(next->front().file_id, lead.value_or(ids[c.hold_2100 ? 2129 : 2128]));
    if (c.start_kept) {
      EXPECT_LT(past_steps * 4, front_steps) << past_steps << " steps past the start, " << front_steps << " from the front";
    }
  }
}

// The starts' own rules on a clock of the test's: a start lasts while nothing is queued and the
// walks that led to it began at the front less than a second ago; a walk that found nothing, or
// whose first row is of the last seconds, leaves none. A status with no row in a full walk of two
// starts at the walk's last row.
TEST(HeldWalkStarts, LastUntilWorkIsQueuedOrASecondAfterTheirFrontWalk) {
  using S = ix::HeldWalkStarts;
  using M = tessaro_lib::fts_queue::WindowMarker;
  using namespace std::chrono_literals;
  using start_tests::row;
  constexpr std::array<std::string_view, 1> kPending{"pending"};
  constexpr std::array<std::string_view, 2> kBoth{"pending", "done"};
  const auto t0 = S::Clock::time_point{} + 100s;
  S s;
  s.begin(1, 5000, t0);
  EXPECT_FALSE(s.start("pending", "f"));
  s.walked(kPending, "f", {row(1000, 5), row(1001, 2)}, 64);
  s.begin(1, 5000, t0 + 600ms);
  ASSERT_TRUE(s.start("pending", "f"));
  EXPECT_EQ(*s.start("pending", "f"), (M{1000, 5}));
  EXPECT_FALSE(s.start("done", "f"));
  EXPECT_FALSE(s.start("pending", "g"));
  s.walked(kPending, "f", {row(1002, 1)}, 64);  // a walk from the start moves it, its age kept
  EXPECT_EQ(*s.start("pending", "f"), (M{1002, 1}));
  s.begin(1, 5000, t0 + 1000ms);
  EXPECT_FALSE(s.start("pending", "f")) << "a second after the front walk";
  s.walked(kPending, "f", {row(1003, 1)}, 64);
  s.begin(2, 5000, t0 + 1100ms);
  EXPECT_FALSE(s.start("pending", "f")) << "work queued";
  s.walked(kPending, "f", {row(4998, 1)}, 64);
  s.begin(2, 5000, t0 + 1200ms);
  EXPECT_FALSE(s.start("pending", "f")) << "a row of the last seconds";
  s.walked(kPending, "f", {row(4997, 1)}, 64);
  EXPECT_TRUE(s.start("pending", "f"));
  s.walked(kPending, "f", {}, 64);
  EXPECT_FALSE(s.start("pending", "f")) << "nothing found";
  s.walked(kBoth, "f", {row(1000, 3), row(1000, 4, true), row(1001, 1)}, 3);
  EXPECT_EQ(*s.start("pending", "f"), (M{1000, 3}));
  EXPECT_EQ(*s.start("done", "f"), (M{1000, 4}));
  s.walked(kBoth, "f", {row(1002, 3), row(1002, 4)}, 2);
  EXPECT_EQ(*s.start("done", "f"), (M{1002, 4})) << "a full walk without a done row";
  s.walked(kBoth, "f", {row(1003, 3), row(1003, 4)}, 3);
  EXPECT_FALSE(s.start("done", "f")) << "a short walk without a done row";
}

// Before the next read a start passes the rows its walk found that are held now: all of them, up to
// its first row not held, or past the walk's last row; never into the last seconds, never twice on
// one walk's rows.
TEST(HeldWalkStarts, PassTheRowsTheirWalkFoundOnceHeld) {
  using S = ix::HeldWalkStarts;
  using M = tessaro_lib::fts_queue::WindowMarker;
  using start_tests::row;
  constexpr std::array<std::string_view, 2> kBoth{"pending", "done"};
  const std::vector<ix::FtsTaskCandidate> rows{row(1000, 5), row(1000, 7, true), row(1001, 2), row(1001, 9)};
  struct Case {
    const char* name;
    std::unordered_set<int64_t> held;
    int64_t read_at;
    M pending, done;
  } cases[] = {
      {"none held", {}, 5000, {1000, 5}, {1000, 7}},
      {"all held", {5, 7, 2, 9}, 5000, {1001, 10}, {1001, 10}},
      {"up to the first not held", {5, 2, 7}, 5000, {1001, 9}, {1001, 10}},
      {"a row between not held", {5, 9, 7}, 5000, {1001, 2}, {1001, 10}},
      {"the last second too recent", {5, 7, 2, 9}, 1003, {1000, 5}, {1000, 7}},
      {"its own second old enough", {5, 7, 2, 9}, 1004, {1001, 10}, {1001, 10}},
  };
  for (const Case& c : cases) {
    S s;
    s.begin(1, 5000, S::Clock::time_point{});
    s.walked(kBoth, "f", rows, 4);
    s.begin(1, c.read_at, S::Clock::time_point{});
    s.advance(c.held);
    EXPECT_EQ(*s.start("pending", "f"), c.pending) << c.name;
    EXPECT_EQ(*s.start("done", "f"), c.done) << c.name;
    s.advance({});
    EXPECT_EQ(*s.start("pending", "f"), c.pending) << c.name << ", moved once";
  }
}

}  // namespace
}  // namespace fts_queue_test
