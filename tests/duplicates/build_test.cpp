// The rebuild over real files (fingerprints, the hash cache, progress) and the delete of the
// selection with the Trash and the main database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "commands/duplicate_cmds.h"
#include "fixture.h"
#include "tests/fixtures/fifo.h"
#include "platform/fake/fake_trash.h"
#include "support/hash.h"

namespace duptest {
namespace {

namespace fc = tessaro_lib::commands::duplicate_cmds;
using tessaro_lib::platform::fake::FakeTrash;

struct Event {
  std::string stage;
  double progress;
  std::string message;
};

class BuildTest : public DupTest {
 protected:
  // Three equal 200 KB files, two equal 5 KB images, and a 200 KB file with the same head and tail
  // but another middle; a pair of empty files and a lone file are never candidates.
  void make_library() {
    const std::string big = bytes_of(204800, 1);
    std::string odd = big;
    odd[100000] ^= 0x5a;
    const std::string small = bytes_of(5120, 2);
    big1 = add_file("a/big1.bin", big, 100, 100);
    big2 = add_file("b/big2.bin", big, 200, 200);
    big3 = add_file("c/big3.bin", big, 300, 300);
    add_file("c/odd.bin", odd);
    add_file("a/s1.png", small);
    add_file("b/s2.png", small);
    add_file("e1", "");
    add_file("e2", "");
    add_file("lone.txt", "hello");
  }
  tessaro_lib::support::Result<tessaro_lib::records::DuplicateResultSummary> rebuild() {
    events.clear();
    return fc::rebuild_duplicate_results_blocking(
        [this](std::string_view s, double p, const std::string& m) { events.push_back({std::string(s), p, m}); });
  }
  std::vector<std::string> group_hashes(std::int64_t run) {
    auto rc = dc::open_read_connection();
    auto page = dc::list_groups(*rc, run, "", 0, 50);
    EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error());
    std::vector<std::string> out;
    if (page.ok())
      for (const auto& i : page->items) out.push_back(i.hash + "x" + std::to_string(i.file_count));
    return out;
  }
  // Every library file last modified an hour ago, as files are that the user has not just
  // written: their hashes are recorded with a stamp.
  void age_library() { set_library_times(-std::chrono::hours(1)); }
  // Every library file modified as if still being written (an hour ahead, so a slow run cannot age
  // it): its hashes are recorded without a stamp and stand on the row's state version alone.
  void freshen_library() { set_library_times(std::chrono::hours(1)); }
  void set_library_times(std::chrono::hours from_now) {
    for (const auto& e : fs::recursive_directory_iterator(dir / "files"))
      if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() + from_now);
  }
  // What a scan that only sees the files does to their rows.
  static void rescan() { main_exec("UPDATE files SET state_version=state_version+1 WHERE status='active'"); }
  std::int64_t cached_version(std::int64_t id) {
    return cache_i64("SELECT state_version FROM duplicate_hash_cache WHERE file_id=?1", {id});
  }
  std::int64_t big1 = 0, big2 = 0, big3 = 0;
  std::vector<Event> events;
};

// Rewrites a file with the given bytes; with keep_times its access and modification times are put
// back as they were (its change time still moves).
void rewrite(const std::string& path, const std::string& bytes, bool keep_times) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (!keep_times) return;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(BuildTest, HeadTailFingerprintFollowsTheRecordedSize) {
  const std::string whole = bytes_of(131072, 3), over = bytes_of(131073, 4);
  add_file("whole", whole);
  add_file("over", over);
  auto w = fc::head_tail_hash(path_of("whole"), 131072);
  ASSERT_TRUE(w && w->full_hash);
  EXPECT_EQ(*w->full_hash, tessaro_lib::support::hash::md5_hex(whole));
  EXPECT_EQ(w->fast_hash, "head-tail-64k-v1:" + *w->full_hash);
  auto o = fc::head_tail_hash(path_of("over"), 131073);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->full_hash);
  EXPECT_EQ(o->fast_hash, "head-tail-64k-v1:" +
                              tessaro_lib::support::hash::md5_hex(over.substr(0, 65536) + over.substr(over.size() - 65536)));
  EXPECT_FALSE(w->file_stamp) << "written just now: another write could leave its times as they are";
  age_library();
  auto aged = fc::head_tail_hash(path_of("over"), 131073);
  ASSERT_TRUE(aged && aged->file_stamp);
  EXPECT_EQ(aged->file_stamp, fc::current_file_stamp(path_of("over")));
  EXPECT_FALSE(fc::head_tail_hash(path_of("over"), 131074)->file_stamp) << "not the recorded size";
  add_file("short", bytes_of(1000, 5));
  EXPECT_FALSE(fc::head_tail_hash(path_of("short"), 200000)) << "recorded above 128 KiB, now under 64 KiB";
  EXPECT_FALSE(fc::head_tail_hash(path_of("missing"), 10));
  // A FIFO put in a file's place is passed over at once: opening it waited for a writer.
  ASSERT_EQ(::mkfifo(path_of("pipe").c_str(), 0600), 0);
  const auto read = vx_test::unless_waiting_on_fifo(path_of("pipe"), [&] { return fc::head_tail_hash(path_of("pipe"), 10); });
  ASSERT_TRUE(read) << "the hashing waited on the FIFO";
  EXPECT_FALSE(*read);
}

TEST_F(BuildTest, CachedHashShapes) {
  const std::string fast_ok = "head-tail-64k-v1:" + std::string(32, 'a');
  EXPECT_TRUE(fc::well_formed_fast_hash(fast_ok));
  for (const std::string& bad : {fast_ok.substr(0, 48), fast_ok + "a", "head-tail-64k-v1:" + std::string(31, 'a') + ":",
                                 "head-tail-64k-v2:" + std::string(32, 'a')})
    EXPECT_FALSE(fc::well_formed_fast_hash(bad)) << bad;
  EXPECT_TRUE(fc::well_formed_full_hash(std::string(32, 'f')));
  EXPECT_FALSE(fc::well_formed_full_hash(std::string(31, 'f')));
  EXPECT_FALSE(fc::well_formed_full_hash(std::string(31, 'f') + ":"));
}

TEST_F(BuildTest, RebuildGroupsEqualContentWithProgress) {
  make_library();
  auto s = rebuild();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->group_count, 2);
  EXPECT_EQ(s->file_count, 5);
  EXPECT_EQ(s->reclaimable_size, 414720);
  EXPECT_EQ(s->selected_count, 0);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].stage, "STAGE_L1");
  EXPECT_EQ(events[0].message, "MSG_GATHERING");
  EXPECT_DOUBLE_EQ(events[1].progress, 0.2);
  EXPECT_EQ(events[1].message, "MSG_COMPARING|big1.bin|4");
  EXPECT_DOUBLE_EQ(events[2].progress, 0.6);
  EXPECT_EQ(events[3].stage, "STAGE_DONE");
  EXPECT_DOUBLE_EQ(events[3].progress, 1.0);
  const auto groups = group_hashes(*s->result_id);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], tessaro_lib::support::hash::md5_hex(bytes_of(204800, 1)) + "x3") << "the 3-copy group first";
}

// Hard links are one file under two names: deleting one frees nothing, so they are no copies.
// Nor is a file seen again under a second path to its folder (a bind mount; here a linked
// folder), which has one link only: deleting it would delete the copy kept.
TEST_F(BuildTest, NamesOfOneFileAreOneMemberOfItsGroup) {
  make_library();
  fs::create_hard_link(path_of("a/big1.bin"), path_of("c/big1-link.bin"));
  add_row(path_of("c/big1-link.bin"), 204800);
  fs::create_directory_symlink(path_of("b"), path_of("b-again"));
  add_row(path_of("b-again/big2.bin"), 204800);
  const std::string alone = bytes_of(7000, 3);
  add_file("d/alone.dat", alone);
  fs::create_hard_link(path_of("d/alone.dat"), path_of("d/alone-link.dat"));
  add_row(path_of("d/alone-link.dat"), 7000);
  auto s = rebuild();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->group_count, 2);
  EXPECT_EQ(s->file_count, 5);
  EXPECT_EQ(s->reclaimable_size, 414720);
  const auto groups = group_hashes(*s->result_id);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], tessaro_lib::support::hash::md5_hex(bytes_of(204800, 1)) + "x3");
}

TEST_F(BuildTest, NothingSharesASize) {
  add_file("one", "a");
  add_file("two", "bb");
  auto s = rebuild();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s->result_id.has_value());
  EXPECT_EQ(s->group_count, 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].stage, "STAGE_DONE");
}

TEST_F(BuildTest, UnchangedFilesTakeTheirHashesFromTheCache) {
  make_library();
  freshen_library();
  auto first = rebuild();
  ASSERT_TRUE(first.ok());
  // The content changes behind the row's back: the cached hashes of (id, version) still stand.
  {
    std::string changed = bytes_of(204800, 1);
    changed[100000] ^= 1;
    std::ofstream(path_of("b/big2.bin"), std::ios::binary) << changed;
  }
  auto second = rebuild();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(group_hashes(*second->result_id)[0].substr(32), "x3") << "no file was read again";
  auto c = write_conn();
  EXPECT_EQ(dc::require_active_run(c, *first->result_id).error(), "DUPLICATE_RESULT_STALE");
  // A new state version is a new file to the cache: hashed again, it leaves the group.
  main_exec("UPDATE files SET state_version=state_version+1 WHERE id=?1", {big2});
  auto third = rebuild();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(group_hashes(*third->result_id)[0].substr(32), "x2");
}

// Scans move every row's state version without the files changing: the hashes still come from
// the cache, and the stamp, not the version, tells when a file really changed.
TEST_F(BuildTest, StampedHashesOutliveRescansButNotChanges) {
  make_library();
  age_library();
  ASSERT_TRUE(rebuild().ok());
  rescan();
  auto second = rebuild();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->file_count, 5);
  EXPECT_EQ(cached_version(big2), 1) << "taken from the cache, not hashed and written again";
  EXPECT_EQ(cache_i64("SELECT COUNT(*) FROM duplicate_files WHERE run_id=?1 AND file_stamp IS NULL",
                      {*second->result_id}),
            0);

  // Changed on disk with its times put back and no scan since: the version vouches, the stamp does not.
  std::string changed = bytes_of(204800, 1);
  changed[100000] ^= 1;
  rewrite(path_of("b/big2.bin"), changed, true);
  auto third = rebuild();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(group_hashes(*third->result_id)[0].substr(32), "x2");
  EXPECT_EQ(cached_version(big2), 2) << "hashed again";
}

// Thousands of candidates are read on several threads, slice by slice; cached and fresh
// fingerprints interleave within buckets and every fresh one must land on its own file.
TEST_F(BuildTest, ManyBucketsAcrossSlicesWithAMixedCache) {
  constexpr int kPairs = 2200;  // 4,400 small candidates: more than one slice
  std::vector<std::int64_t> second_of(kPairs);
  int equal = 0;
  for (int i = 0; i < kPairs; ++i) {
    const std::string a = bytes_of(std::size_t(10 + i), unsigned(i));
    std::string b = a;
    if (i % 3 != 0) b[std::size_t(i) % b.size()] ^= 0x20;
    else ++equal;
    const std::string folder = "m" + std::to_string(i / 400) + "/";
    add_file(folder + "a" + std::to_string(i), a);
    second_of[i] = add_file(folder + "b" + std::to_string(i), b);
  }
  // Large files: two true copies and two decoys sharing head and tail.
  for (int i = 0; i < 4; ++i) {
    const std::string a = bytes_of(std::size_t(140000 + i), unsigned(9000 + i));
    std::string b = a;
    if (i % 2) b[70000] ^= 0x20;
    else ++equal;
    add_file("big/a" + std::to_string(i), a);
    add_file("big/b" + std::to_string(i), b);
  }
  auto first = rebuild();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->group_count, equal);
  EXPECT_EQ(first->file_count, 2 * equal);

  // Every pair i % 3 == 1 is made equal again; only those second files change version, so in
  // each bucket a cached fingerprint meets a fresh one.
  int now_equal = equal;
  for (int i = 1; i < kPairs; i += 3) {
    const std::string folder = "m" + std::to_string(i / 400) + "/";
    std::ofstream(path_of(folder + "b" + std::to_string(i)), std::ios::binary) << bytes_of(std::size_t(10 + i), unsigned(i));
    main_exec("UPDATE files SET state_version=state_version+1 WHERE id=?1", {second_of[i]});
    ++now_equal;
  }
  auto second = rebuild();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->group_count, now_equal);
  EXPECT_EQ(second->file_count, 2 * now_equal);
  std::int64_t reclaimable = 0;
  for (int i = 0; i < kPairs; ++i)
    if (i % 3 != 2) reclaimable += 10 + i;
  EXPECT_EQ(second->reclaimable_size, reclaimable + 140000 + 140002);
}

TEST_F(BuildTest, MalformedCachedHashesAreRecomputed) {
  make_library();
  ASSERT_TRUE(rebuild().ok());
  {
    auto c = write_conn();
    ASSERT_TRUE(c.execute("UPDATE duplicate_hash_cache SET fast_hash='head-tail-64k-v1:' || substr(fast_hash, 18, 31) "
                          "|| ':', full_hash=substr(full_hash, 1, 31) WHERE file_id=?1",
                          {big1})
                    .ok());
  }
  auto s = rebuild();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->file_count, 5);
  auto c = write_conn();
  auto h = dc::read_cached_hashes(c, big1, 1);
  ASSERT_TRUE(h.ok() && h->has_value());
  EXPECT_TRUE(fc::well_formed_fast_hash(*(*h)->fast_hash));
  EXPECT_EQ(*(*h)->full_hash, tessaro_lib::support::hash::md5_hex(bytes_of(204800, 1)));
}

TEST_F(BuildTest, VanishedFilesDropOutAndAFailedBuildKeepsTheResult) {
  make_library();
  fs::remove(path_of("c/big3.bin"));
  auto s = rebuild();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->file_count, 4);
  // Groups written into a run that does not exist fail the build; the active result stands.
  auto main = database::get_connection();
  auto buckets = fc::load_duplicate_candidates(main->get());
  ASSERT_TRUE(buckets.ok());
  auto c = write_conn();
  auto failed = fc::build_duplicate_result(std::move(*buckets), nullptr, c, 987654);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(dc::read_active_run(c)->result_id, s->result_id);
}

// A trash that, like a watcher racing the delete, changes each row right after its file moved.
class RacingTrash final : public tessaro_lib::platform::Trash {
 public:
  explicit RacingTrash(fs::path bin) : inner(std::move(bin)) {}
  tessaro_lib::support::Result<std::string> move_to_trash(const std::string& path) override {
    auto r = inner.move_to_trash(path);
    DupTest::main_exec("UPDATE files SET state_version=state_version+1 WHERE path=?1", {path});
    return r;
  }
  FakeTrash inner;
};

TEST_F(BuildTest, DeleteSelectedWithShortcuts) {
  make_library();
  auto s = rebuild();
  ASSERT_TRUE(s.ok());
  const auto run = *s->result_id;
  auto c = write_conn();
  const std::string big_hash = tessaro_lib::support::hash::md5_hex(bytes_of(204800, 1));
  ASSERT_TRUE(dc::apply_group_retention_rule(c, run, big_hash, "newest").ok());  // keeps big3
  FakeTrash trash(dir / "bin");
  auto r = fc::delete_selected_duplicates_blocking(trash, run, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->deleted, 2u);
  EXPECT_EQ(r->shortcut_created, 2u);
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(r->summary.group_count, 1);
  EXPECT_EQ(r->summary.revision, s->revision + 1);
  EXPECT_EQ(trash.moved.size(), 2u);
  for (const char* rel : {"a/big1.bin", "b/big2.bin"}) {
    EXPECT_FALSE(fs::exists(path_of(rel) + ".lnk")) << rel;
    EXPECT_TRUE(fs::is_symlink(path_of(rel))) << rel;
    EXPECT_EQ(fs::read_symlink(path_of(rel)), path_of("c/big3.bin"));
  }
  EXPECT_EQ(main_i64("SELECT COUNT(*) FROM files WHERE status='deleted' AND deleted_reason='physical_missing' "
                     "AND state_version=2 AND id IN (?1, ?2)",
                     {big1, big2}),
            2);
  EXPECT_EQ(main_i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status='pending_delete' AND file_id IN (?1, ?2)",
                     {big1, big2}),
            2);
  // The same result again: nothing is selected any more, the summary is read, not bumped.
  auto again = fc::delete_selected_duplicates_blocking(trash, run, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->deleted + again->failed, 0u);
  EXPECT_EQ(again->summary.revision, r->summary.revision);
  EXPECT_EQ(fc::delete_selected_duplicates_blocking(trash, run + 1, true).error(), "DUPLICATE_RESULT_STALE");
}

// A result stored before such names were told apart: the copy to stay is the selected file itself.
TEST_F(BuildTest, AFileWhoseKeptCopyIsItselfIsNotDeleted) {
  make_library();
  fs::create_directory_symlink(path_of("a"), path_of("a-again"));
  const std::int64_t alias = add_row(path_of("a-again/big1.bin"), 204800);
  auto c = write_conn();
  auto run = dc::begin_building_run(c);
  ASSERT_TRUE(run.ok()) << run.error();
  dc::DuplicateGroupInput g;
  g.hash = tessaro_lib::support::hash::md5_hex(bytes_of(204800, 1));
  g.file_size = 204800;
  for (auto [id, path] : {std::pair{big1, path_of("a/big1.bin")}, std::pair{alias, path_of("a-again/big1.bin")}}) {
    dc::DuplicateFileInput m;
    m.file_id = id;
    m.path = path;
    m.filename = "big1.bin";
    m.extension = "bin";
    m.size = 204800;
    m.state_version = 1;
    m.ordinal = static_cast<std::int64_t>(g.members.size());
    g.members.push_back(m);
  }
  ASSERT_TRUE(dc::insert_group(*run, c, g).ok());
  ASSERT_TRUE(dc::activate_run(*run, c).ok());
  ASSERT_TRUE(dc::toggle_file_selection(c, *run, big1).ok());
  FakeTrash trash(dir / "bin");
  auto r = fc::delete_selected_duplicates_blocking(trash, *run, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->failed, 1u);
  EXPECT_TRUE(trash.moved.empty());
  EXPECT_TRUE(fs::exists(path_of("a/big1.bin")));
}

TEST_F(BuildTest, FilesThatCannotGoStaySelectedAndOnDisk) {
  make_library();
  auto s = rebuild();
  const auto run = *s->result_id;
  auto c = write_conn();
  for (auto id : {big1, big2}) ASSERT_TRUE(dc::toggle_file_selection(c, run, id).ok());
  main_exec("UPDATE files SET state_version=state_version+1 WHERE id=?1", {big1});  // changed since the build
  FakeTrash trash(dir / "bin");
  trash.refuse.insert(path_of("b/big2.bin"));
  auto r = fc::delete_selected_duplicates_blocking(trash, run, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->failed, 2u);
  EXPECT_TRUE(fs::exists(path_of("a/big1.bin")));
  EXPECT_TRUE(fs::exists(path_of("b/big2.bin")));
  EXPECT_EQ(r->summary.selected_count, 2) << "both stay selected for another try";
  EXPECT_EQ(main_i64("SELECT COUNT(*) FROM files WHERE status='active'"), 9);
}

// A selected copy the user removed after the check is not listed again: each later delete would
// fail on it, and its group would still count space that nothing can free.
TEST_F(BuildTest, ASelectedCopyGoneFromDiskLeavesTheResult) {
  for (const bool watcher_saw_it : {false, true}) {
    SCOPED_TRACE(watcher_saw_it ? "its row marked deleted" : "its row still active");
    main_exec("DELETE FROM file_tags; DELETE FROM file_fts_tasks; DELETE FROM files;");
    fs::remove_all(dir / "files");
    make_library();
    auto s = rebuild();
    ASSERT_TRUE(s.ok());
    const auto run = *s->result_id;
    auto c = write_conn();
    for (auto id : {big1, big2}) ASSERT_TRUE(dc::toggle_file_selection(c, run, id).ok());
    fs::remove(path_of("a/big1.bin"));
    if (watcher_saw_it) main_exec("UPDATE files SET status='deleted' WHERE id=?1", {big1});
    FakeTrash trash(dir / "bin");
    auto r = fc::delete_selected_duplicates_blocking(trash, run, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->deleted, 1u);
    EXPECT_EQ(r->failed, 1u);
    EXPECT_EQ(r->summary.selected_count, 0);
    EXPECT_EQ(r->summary.group_count, 1) << "big3 is the last of its content";
    EXPECT_EQ(group_hashes(run).size(), 1u);
    EXPECT_TRUE(fs::exists(path_of("c/big3.bin")));
  }
}

// The fault after every restart: the start-up resync saw each file again between the rebuild and
// the delete. Unchanged files must still go.
TEST_F(BuildTest, ARescanBetweenRebuildAndDeleteStillDeletes) {
  make_library();
  age_library();
  auto s = rebuild();
  ASSERT_TRUE(s.ok());
  auto c = write_conn();
  ASSERT_TRUE(dc::apply_group_retention_rule(c, *s->result_id, group_hashes(*s->result_id)[0].substr(0, 32), "newest")
                  .ok());
  rescan();
  FakeTrash trash(dir / "bin");
  auto r = fc::delete_selected_duplicates_blocking(trash, *s->result_id, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->deleted, 2u);
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(r->summary.group_count, 1);
  EXPECT_EQ(main_i64("SELECT COUNT(*) FROM files WHERE status='deleted' AND state_version=3 AND id IN (?1, ?2)",
                     {big1, big2}),
            2)
      << "settled against the versions the rescan left";
}

// Whatever the scan saw or missed, a selected file stays when it, or the copy of its group that
// would stay, is no longer the file hashed.
TEST_F(BuildTest, AFileChangedSinceTheBuildIsNeverDeleted) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool scanned;
  };
  const std::string other = [] {
    std::string b = bytes_of(204800, 1);
    b[100000] ^= 1;
    return b;
  }();
  const Case cases[] = {
      {"rewritten, then scanned", [&] { rewrite(path_of("a/big1.bin"), other, false); }, true},
      {"rewritten, not scanned yet", [&] { rewrite(path_of("a/big1.bin"), other, false); }, false},
      {"rewritten with its times put back", [&] { rewrite(path_of("a/big1.bin"), other, true); }, true},
      {"replaced by another file of the same times",
       [&] {
         const std::string p = path_of("a/big1.bin");
         std::ofstream(p + ".new", std::ios::binary) << bytes_of(204800, 1);
         struct stat st {};
         ::stat(p.c_str(), &st);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0);
         fs::rename(p + ".new", p);
       },
       true},
      {"the copy that stays was rewritten", [&] { rewrite(path_of("b/big2.bin"), other, false); }, true},
      {"the copy that stays is gone", [&] { fs::remove(path_of("b/big2.bin")); }, false},
      {"moved, its row following it",
       [&] {
         fs::rename(path_of("a/big1.bin"), path_of("a/moved.bin"));
         main_exec("UPDATE files SET path=?1 WHERE id=?2", {path_of("a/moved.bin"), big1});
       },
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    main_exec("DELETE FROM file_tags; DELETE FROM file_fts_tasks; DELETE FROM files;");
    fs::remove_all(dir / "files");
    make_library();
    age_library();
    auto s = rebuild();
    ASSERT_TRUE(s.ok());
    auto c = write_conn();
    ASSERT_TRUE(dc::toggle_file_selection(c, *s->result_id, big1).ok());
    k.change();
    if (k.scanned) rescan();
    FakeTrash trash(dir / "bin");
    auto r = fc::delete_selected_duplicates_blocking(trash, *s->result_id, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->deleted, 0u);
    EXPECT_EQ(r->failed, 1u);
    EXPECT_EQ(r->summary.selected_count, 1) << "stays selected";
    EXPECT_TRUE(trash.moved.empty());
    EXPECT_EQ(main_i64("SELECT COUNT(*) FROM files WHERE status='active'"), 9);
  }
}

TEST_F(BuildTest, ARowChangedDuringTheDeleteWithdrawsTheResult) {
  make_library();
  auto s = rebuild();
  const auto run = *s->result_id;
  auto c = write_conn();
  ASSERT_TRUE(dc::toggle_file_selection(c, run, big1).ok());
  RacingTrash trash(dir / "bin");
  auto r = fc::delete_selected_duplicates_blocking(trash, run, false);
  EXPECT_EQ(r.error(), "DUPLICATE_RESULT_INVALIDATED");
  const auto after = *dc::read_active_run(c);
  EXPECT_FALSE(after.result_id.has_value());
  EXPECT_EQ(after.revision, s->revision + 1);
  EXPECT_FALSE(fs::exists(path_of("a/big1.bin"))) << "the file went to the trash, not away";
  EXPECT_EQ(trash.inner.moved.size(), 1u);
}

TEST_F(BuildTest, MovingEntriesCountsEachOutcome) {
  add_file("keep.txt", "k");
  add_file("go.txt", "g");
  for (auto* n : {"go2.txt", "self.txt", "rel.txt", "hard.txt"}) add_file(n, "g");
  fs::create_hard_link(path_of("hard.txt"), path_of("hard2.txt"));
  FakeTrash trash(dir / "bin");
  std::vector<fc::DeletionEntry> entries = {
      {1, path_of("missing.txt"), "active", 1, std::nullopt, path_of("keep.txt")},
      {2, path_of("go.txt"), "active", 1, std::nullopt, path_of("keep.txt")},
      {3, path_of("go2.txt"), "active", 1, std::nullopt, path_of("nowhere.txt")},
      {4, path_of("self.txt"), "active", 1, std::nullopt, path_of("self.txt")},
      {5, path_of("rel.txt"), "active", 1, std::nullopt, "keep.txt"},
      {6, path_of("hard.txt"), "active", 1, std::nullopt, path_of("hard2.txt")},
  };
  auto out = fc::move_entries_to_trash(trash, entries, true);
  EXPECT_EQ(out.failed, 5u);
  EXPECT_EQ(out.deleted, 1u);
  EXPECT_EQ(out.shortcut_created, 1u);
  ASSERT_EQ(out.moved.size(), 1u);
  EXPECT_EQ(out.moved[0].file_id, 2);
  // A file whose link could not point at another copy stays where it is.
  for (auto* n : {"go2.txt", "self.txt", "rel.txt", "hard.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_of(n)))) << n;
    std::ifstream in(path_of(n));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "g") << n;
  }
  // Without shortcuts the targets are ignored.
  add_file("go3.txt", "g");
  auto plain = fc::move_entries_to_trash(trash, {{4, path_of("go3.txt"), "active", 1, std::nullopt, path_of("keep.txt")}},
                                         false);
  EXPECT_EQ(plain.shortcut_created, 0u);
  EXPECT_FALSE(fs::is_symlink(path_of("go3.txt")));
}

}  // namespace
}  // namespace duptest
