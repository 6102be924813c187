/*
 * Fills a test database through the fixture helpers add_file, exec and tag_id, then checks what
 * the file queries return: paged listings, tag groups, rows by id, keywords and directory names.
 * Listing tests go through list() and paths(), while tests of the lower-level functions take a
 * connection from database::get_connection() and pass it in. Both routes read the same tables, so
 * a test writes its rows first and queries afterwards. Where the order of results is not the
 * point, both sides are sorted before they are compared.
 */
#include "scanner/query/files.h"

#include <gtest/gtest.h>

#include <chrono>

#include "scanner/indexer/snippets.h"
#include "tests/search/fixture.h"

namespace q = tessaro_lib::scanner::query;
namespace ix = tessaro_lib::scanner::indexer;
using searchtest::DbTest;
namespace sql = tessaro_lib::support::sqlite;
namespace database = tessaro_lib::database;

namespace {

// Modification times are stored as whole seconds, so ages can be written as now minus days times
// 86400.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps the order of the listing, so comparing the result checks the sort order as well as the
// membership.
std::vector<std::string> paths(const q::FileList& l) {
  std::vector<std::string> out;
  for (const auto& f : l.files) out.push_back(f.path);
  return out;
}

// A failed query is recorded as a non-fatal failure and yields an empty list, so a loop over cases
// goes on to the next case. Callers must not take an empty list alone as proof of success; the
// expectation here tells the two apart.
q::FileList list(q::FileListRequest req) {
  auto r = q::get_files_page(req);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : q::FileList{};
}

// Inside the tests the bare name FileList means this fixture, so the query result type has to be
// written q::FileList.
class FileList : public DbTest {};

TEST_F(FileList, PagesNewestFirstAndNormalisesPaging) {
  for (int i = 1; i <= 5; ++i) add_file("/lib/f" + std::to_string(i) + ".txt", 100 * i);
  // Its time, 999, is the newest of all, so it would lead the first page if the status were
  // ignored.
  add_file("/lib/gone.txt", 999, {}, "deleted");
  struct Case {
    int page, size;
    std::vector<std::string> want;
  };
  // Pages below 1 act as page 1. Page 3 of size 2 holds just the fifth row. The largest int gives
  // an offset of 2147483646 * 2 = 4294967292, which no longer fits 32 bits and must still mean
  // "past the end". A size of -1 must give no rows, although SQLite reads a negative LIMIT as no
  // limit. The total stays 5 in each case.
  const Case cases[] = {
      {1, 2, {"/lib/f5.txt", "/lib/f4.txt"}},
      {0, 2, {"/lib/f5.txt", "/lib/f4.txt"}},
      {-5, 2, {"/lib/f5.txt", "/lib/f4.txt"}},
      {3, 2, {"/lib/f1.txt"}},
      {2147483647, 2, {}},
      {1, -1, {}},
  };
  for (const auto& c : cases) {
    q::FileListRequest req;
    req.page = c.page;
    req.page_size = c.size;
    auto got = list(req);
    EXPECT_EQ(got.total, 5) << c.page << "/" << c.size;
    EXPECT_EQ(paths(got), c.want) << c.page << "/" << c.size;
  }
}

// The total counts active rows only, in every managed directory and outside any; it follows every
// change, whichever connection made it, and listings that differ only in their filters never
// share a total.
TEST_F(FileList, TotalsFollowStatusesDirectoriesAndEveryChange) {
  // Without a dir the managed_dir_id stays as add_file wrote it.
  struct Row {
    const char* path;
    const char* status;
    std::optional<std::int64_t> dir;
  };
  // Four rows count: 1, 4, 8 and 9. "Active", "a" and "zz" are near misses that show the status is
  // compared exactly, case included. Two of the four lie in /m/d and two outside it.
  const Row rows[] = {
      {"/m/a/1.txt", "active", std::nullopt}, {"/m/a/2.txt", "deleted", std::nullopt},
      {"/m/a/3.txt", "Active", std::nullopt}, {"/m/b/4.txt", "active", 1},
      {"/m/b/5.txt", "pending_delete", 1},    {"/m/b/6.txt", "zz", 1},
      {"/m/c/7.txt", "deleted", 2},           {"/m/d/8.txt", "active", 3},
      {"/m/d/9.txt", "active", 3},            {"/m/d/10.txt", "a", 3},
  };
  for (const auto& r : rows) {
    const auto id = add_file(r.path, 5, {}, r.status);
    if (r.dir) exec("UPDATE files SET managed_dir_id = ?1 WHERE id = ?2", {*r.dir, id});
  }
  q::FileListRequest all;
  all.page_size = 2;
  // The copies are taken after page_size is set to 2, so a total of 4 cannot come from counting
  // the returned rows.
  q::FileListRequest in_d = all, not_d = all, searched = all, sorted = all;
  in_d.dir_paths = std::vector<std::string>{"/m/d"};
  not_d.exclude_dir_paths = std::vector<std::string>{"/m/d"};
  searched.search_query = "";
  sorted.sort_by = "size";
  // Returns the totals in the order all, inside /m/d, outside /m/d, searched, sorted. A failed
  // query adds -1, which no real count can equal.
  auto totals = [&](sql::Connection& c) {
    std::vector<std::int32_t> out;
    for (const auto* r : {&all, &in_d, &not_d, &searched, &sorted}) {
      auto got = q::query_files(c, *r);
      EXPECT_TRUE(got.ok()) << got.error();
      out.push_back(got.ok() ? got->total : -1);
    }
    return out;
  };
  auto a = database::get_connection();
  ASSERT_TRUE(a.ok());
  using T = std::vector<std::int32_t>;
  EXPECT_EQ(totals(a->get()), (T{4, 2, 2, 4, 4}));
  // Asked again with nothing changed in between: the five requests alternate on one connection,
  // and a total kept from one of them must not answer another.
  EXPECT_EQ(totals(a->get()), (T{4, 2, 2, 4, 4}));
  {
    // A commit through another connection.
    auto b = database::get_connection();
    ASSERT_TRUE(b.ok());
    // File 8 leaves /m/d, so the total inside falls from 2 to 1 and the overall one from 4 to 3,
    // while the total outside stays 2.
    ASSERT_TRUE(b->get().execute("UPDATE files SET status = 'deleted' WHERE path = '/m/d/8.txt'").ok());
  }
  EXPECT_EQ(totals(a->get()), (T{3, 1, 2, 3, 3}));
  // A change through the listing's own connection, also inside its open transaction.
  ASSERT_TRUE(a->get().execute("UPDATE files SET status = 'active' WHERE path = '/m/c/7.txt'").ok());
  // File 7 lies in /m/c, so the total outside /m/d rises from 2 to 3 and the one inside stays 1.
  EXPECT_EQ(totals(a->get()), (T{4, 1, 3, 4, 4}));
  auto tx = sql::Transaction::begin(a->get());
  ASSERT_TRUE(tx.ok());
  // Removes files 8, 9 and 10, of which 9 alone was still active: 4 becomes 3 overall and 1
  // becomes 0 inside /m/d.
  ASSERT_TRUE(a->get().execute("DELETE FROM files WHERE managed_dir_id = 3").ok());
  EXPECT_EQ(totals(a->get()), (T{3, 0, 3, 3, 3}));
  // The rollback restores the rows without any new write. A total remembered from inside the
  // transaction would still say 3 here instead of 4.
  tx->rollback();
  EXPECT_EQ(totals(a->get()), (T{4, 1, 3, 4, 4}));
}

// The names are chosen to catch a scope used as a raw LIKE pattern: "_" would let my_docs match
// myXdocs, "%" would let 100% match 100x, and LIKE's ASCII case folding would let my_docs match
// My_Docs. my_docs2 shares the prefix but is a sibling folder, not a child.
TEST_F(FileList, DirectoryScopeIsLiteralAndExcludesBelowTheBase) {
  for (auto p : {"/lib/my_docs/a.txt", "/lib/my_docs/sub/b.txt", "/lib/myXdocs/c.txt", "/lib/my_docs2/d.txt",
                 "/lib/100%/e.txt", "/lib/100x/f.txt", "/lib/My_Docs/g.txt", "/lib/my_docs\\h/i.txt"})
    add_file(p, 1);
  // Several dirs widen the scope, and exclude then cuts from it. Surrounding spaces and trailing
  // slashes of a dir are dropped, so "  /lib/my_docs//  " equals "/lib/my_docs". A dir of spaces
  // alone sets no scope, and all eight files list.
  struct Case {
    std::vector<std::string> dirs, exclude;
    std::vector<std::string> want;  // sorted
  };
  // A native path keeps its case, and a backslash is a letter of a folder's name.
  const Case cases[] = {
      {{"/lib/my_docs"}, {}, {"/lib/my_docs/a.txt", "/lib/my_docs/sub/b.txt"}},
      {{"  /lib/my_docs//  "}, {}, {"/lib/my_docs/a.txt", "/lib/my_docs/sub/b.txt"}},
      {{"/lib/100%"}, {}, {"/lib/100%/e.txt"}},
      {{"/lib/My_Docs"}, {}, {"/lib/My_Docs/g.txt"}},
      {{"/lib/my_docs\\h"}, {}, {"/lib/my_docs\\h/i.txt"}},
      {{"/lib/my_docs", "/lib/100%"}, {"/lib/my_docs/sub"}, {"/lib/100%/e.txt", "/lib/my_docs/a.txt"}},
      {{}, {"/lib/my_docs", "/lib/100%", "/lib/My_Docs"},
       {"/lib/100x/f.txt", "/lib/my_docs2/d.txt", "/lib/myXdocs/c.txt", "/lib/my_docs\\h/i.txt"}},
      {{"/"}, {"/lib/my_docs\\h"}, {"/lib/100%/e.txt", "/lib/100x/f.txt", "/lib/My_Docs/g.txt", "/lib/my_docs/a.txt",
                               "/lib/my_docs/sub/b.txt", "/lib/my_docs2/d.txt", "/lib/myXdocs/c.txt"}},
      {{"   "}, {}, {"/lib/100%/e.txt", "/lib/100x/f.txt", "/lib/My_Docs/g.txt", "/lib/my_docs/a.txt",
                     "/lib/my_docs/sub/b.txt", "/lib/my_docs2/d.txt", "/lib/myXdocs/c.txt", "/lib/my_docs\\h/i.txt"}},
  };
  for (const auto& c : cases) {
    q::FileListRequest req;
    // Larger than the eight files, so one page holds the whole result and can be compared with the
    // total.
    req.page_size = 50;
    req.dir_paths = c.dirs;
    req.exclude_dir_paths = c.exclude;
    auto listed = list(req);
    EXPECT_EQ(listed.total, static_cast<std::int32_t>(c.want.size()));
    auto got = paths(listed);
    auto want = c.want;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << (c.dirs.empty() ? "" : c.dirs[0]);
  }
  // The trailing backslash is stripped first, then three values are bound: the folder itself and
  // one pattern for children after each kind of separator. Text in drive-letter form may use
  // either one.
  auto clause = q::path_scope_clause("D:\\Docs\\", false);
  ASSERT_TRUE(clause);
  EXPECT_EQ(clause->params, (std::vector<std::string>{"D:\\Docs", "D:\\Docs/%", "D:\\Docs\\%"}));
  // The root gets no LIKE pattern. "0" is the character right after "/" in ASCII, so the last two
  // values bound the range of texts that begin with a slash.
  auto root = q::path_scope_clause("/", false);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->params, (std::vector<std::string>{"/", "/", "0"}));
}

// One matching word is enough to be listed: report.txt lacks 2024 in both name and path, yet
// counts. The better match is the older file (time 1 against 2), so its first place comes from the
// score and not from the default newest-first order.
TEST_F(FileList, SearchTextScoresNameAndPathMatches) {
  add_file("/d/2024/report 2024.docx", 1);
  add_file("/d/other/report.txt", 2);
  add_file("/d/other/notes.txt", 3);
  add_file("/d/x/a_b.txt", 4);
  add_file("/d/x/axb.txt", 5);
  q::FileListRequest req;
  req.page_size = 10;
  req.search_query = "Report 2024";
  auto got = list(req);
  EXPECT_EQ(got.total, 2);
  EXPECT_EQ(paths(got), (std::vector<std::string>{"/d/2024/report 2024.docx", "/d/other/report.txt"}));
  // A sort key wins over the score, whatever the direction says.
  req.sort_by = "modified_at";
  req.sort_asc = true;
  EXPECT_EQ(paths(list(req)), (std::vector<std::string>{"/d/2024/report 2024.docx", "/d/other/report.txt"}));
  // The search text keeps LIKE's wildcards: "a_b" also ranks axb.txt as a whole-text match.
  q::FileListRequest wild;
  wild.page_size = 2;
  wild.search_query = "a_b";
  // The page has room for two, so both files must hold the top places. Sorting leaves their order
  // between themselves open.
  auto top = paths(list(wild));
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"/d/x/a_b.txt", "/d/x/axb.txt"}));
  // Hostile text is bound, never executed.
  wild.search_query = "'); DROP TABLE files; --";
  EXPECT_EQ(list(wild).total, 0);
  // The unfiltered request still counts the five files added above, so the table is intact.
  EXPECT_EQ(list(q::FileListRequest{}).total, 5);
}

TEST_F(FileList, TagsOfOneTreeAreAlternativesAndTimeWindowsFilterByAge) {
  const auto now = now_secs();
  // The want lists below name the files in the order fresh, old, tagged and are compared with
  // sorted ids, so the ids must rise in this order of adding.
  const auto fresh = add_file("/t/fresh.txt", now - 86400);
  const auto old = add_file("/t/old.txt", now - 30 * 86400);
  const auto tagged = add_file("/t/tagged.txt", now - 60 * 86400);
  exec("INSERT INTO tags (name, tag_category) VALUES ('proj', 'project'), ('alpha', 'project'), ('kind', 'kind')");
  exec("INSERT INTO tags (name, tag_category, parent_id) VALUES ('alpha-child', 'project', ?1), ('alpha-two', 'project', ?1)",
       {tag_id("alpha")});
  // Gives tagged the tags alpha-child and kind, and old the tags proj and alpha-two. fresh gets
  // none, so it can match through its age alone.
  exec("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, ?2), (?3, ?4), (?1, ?5), (?3, ?6)",
       {tagged, tag_id("alpha-child"), old, tag_id("proj"), tag_id("kind"), tag_id("alpha-two")});
  // This tag, "last 7 days", selects by modification time and needs no file_tags row: fresh is 1
  // day old and inside, the others are 30 and 60 days old and outside.
  const auto week = tag_id("近7天");
  struct Case {
    std::vector<std::int64_t> tags, exclude;
    std::vector<std::int64_t> want;  // sorted ids
  };
  // For alpha-child with proj, tagged has the first and old has the second, but no file has both,
  // so the result is empty. For alpha with kind, both files satisfy alpha through its children,
  // and kind then leaves tagged.
  const Case cases[] = {
      {{week}, {}, {fresh}},
      {{}, {week}, {old, tagged}},
      {{tag_id("alpha")}, {}, {old, tagged}},  // through the child tags
      {{tag_id("alpha-child"), tag_id("alpha-two")}, {}, {old, tagged}},  // one tree: either
      {{tag_id("alpha-child"), tag_id("proj")}, {}, {}},                   // two trees: both
      {{tag_id("alpha"), tag_id("kind")}, {}, {tagged}},
      {{tag_id("proj"), tag_id("kind")}, {}, {}},
      {{tag_id("修改时间")}, {}, {fresh, old, tagged}},  // the widest window is three years
      {{tag_id("时间类型")}, {}, {fresh, old, tagged}},
  };
  for (const auto& c : cases) {
    q::FileListRequest req;
    req.page_size = 10;
    req.tag_ids = c.tags;
    req.exclude_tag_ids = c.exclude;
    auto got = list(req);
    std::vector<std::int64_t> ids;
    for (const auto& f : got.files) ids.push_back(f.id);
    // The listing comes newest first, while the want lists are in id order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << c.tags.size() << " tags";
    EXPECT_EQ(got.total, static_cast<std::int32_t>(c.want.size()));
    // The search's sets agree with the listing.
    if (c.exclude.empty()) {
      // Takes no excluded tags, hence the condition above. The result is compared without sorting,
      // so this relies on the set iterating in ascending id order.
      auto set = q::file_ids_with_all_tag_groups(c.tags);
      ASSERT_TRUE(set.ok());
      EXPECT_EQ(std::vector<std::int64_t>(set->begin(), set->end()), c.want);
    }
  }
  // The same two tags gave no file when both had to hold; here either is enough, so old comes in
  // through proj and tagged through kind.
  auto any = q::file_ids_with_any_tag_group({tag_id("proj"), tag_id("kind")});
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(std::vector<std::int64_t>(any->begin(), any->end()), (std::vector<std::int64_t>{old, tagged}));
}

TEST_F(FileList, TagWalksEndOnCycles) {
  exec("INSERT INTO tags (name, tag_category) VALUES ('c1', 'x'), ('c2', 'x')");
  // Each tag becomes the other's parent. The rows must exist first, because the ids are looked up
  // by name.
  exec("UPDATE tags SET parent_id = ?1 WHERE id = ?2", {tag_id("c2"), tag_id("c1")});
  exec("UPDATE tags SET parent_id = ?1 WHERE id = ?2", {tag_id("c1"), tag_id("c2")});
  auto c = database::get_connection();
  // The walk down must visit each tag once: the repeated start id and the way back to c1 add
  // nothing, which leaves c1 and c2.
  auto expanded = q::expand_tag_ids(c->get(), {tag_id("c1"), tag_id("c1")});
  EXPECT_EQ(expanded.size(), 2u);
  // No tag in the loop is a top-level one, so the walk up cannot wait for a missing parent; it has
  // to stop by itself and still yield one group.
  auto groups = q::resolve_tag_filters(c->get(), {tag_id("c1")});
  EXPECT_EQ(groups.size(), 1u);
}

TEST_F(FileList, TagGroupsFollowTopLevelTreesAndTimeKinds) {
  exec("INSERT INTO tags (name, tag_category) VALUES ('g_root_a', 'file_type'), ('g_root_b', 'file_type')");
  exec("INSERT INTO tags (name, tag_category, parent_id) VALUES ('g_a1', 'file_type', ?1), ('g_a2', 'file_type', ?1),"
       " ('g_b1', 'file_type', ?2)",
       {tag_id("g_root_a"), tag_id("g_root_b")});
  auto c = database::get_connection();
  // The seeded time tree: 修改时间 and 创建时间 below one root.
  const std::int64_t t =
      *tessaro_lib::support::sqlite::query_i64(c->get(), "SELECT parent_id FROM tags WHERE name = '修改时间'");
  // g_week hangs below the "creation time" branch and g_other directly below the root t, so the
  // two share a root but not a kind.
  exec("INSERT INTO tags (name, tag_category, parent_id) VALUES ('g_week', 'time_filter', ?1), ('g_other', 'time_filter', ?2)",
       {tag_id("创建时间"), t});
  using Key = q::TagGroupKey;
  const auto a = tag_id("g_root_a"), b = tag_id("g_root_b");
  // The trees are interleaved on purpose, with a root, an unknown id and a repeated id among them,
  // so that grouping cannot lean on the order of the request.
  auto groups = q::resolve_tag_filters(
      c->get(), {tag_id("g_a1"), tag_id("g_b1"), tag_id("g_a2"), tag_id("修改时间"), tag_id("g_week"), tag_id("g_other"),
                 a, 987654, tag_id("g_a1")});
  // A key is the top-level tag plus a kind. Within a group the ids keep their requested order and
  // repeats, as in g_a1, g_a2, a, g_a1. The time tree splits into modified, created and other, so
  // those conditions stay separate under one root. The unknown id 987654 is kept as a group of its
  // own rather than dropped, which would widen the result.
  const std::map<Key, std::vector<std::int64_t>> want = {
      {Key{a, "file_type"}, {tag_id("g_a1"), tag_id("g_a2"), a, tag_id("g_a1")}},
      {Key{b, "file_type"}, {tag_id("g_b1")}},
      {Key{t, "time_filter_modified"}, {tag_id("修改时间")}},
      {Key{t, "time_filter_created"}, {tag_id("g_week")}},
      {Key{t, "time_filter"}, {tag_id("g_other")}},
      {Key{987654, "custom"}, {987654}},
  };
  EXPECT_EQ(groups, want);
  EXPECT_TRUE(q::resolve_tag_filters(c->get(), {}).empty());
  // Tags of two top-level trees are two conditions that must both hold.
  const auto f = add_file("/lib/grouped.txt", 1);
  exec("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, ?2)", {f, tag_id("g_a1")});
  // The file carries g_a1 alone. It fails the condition of tree b here, but passes below, where
  // g_a1 and g_a2 are alternatives of one tree.
  auto both = q::file_ids_with_all_tag_groups({tag_id("g_a1"), tag_id("g_b1")});
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both->empty());
  auto one = q::file_ids_with_all_tag_groups({tag_id("g_a1"), tag_id("g_a2")});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(FileList, RowsByIdKeepOrderAndMarkEscapedNamesAndPaths) {
  const auto a = add_file("/lib/a<b budget.txt", 1);
  const auto b = add_file("/lib/Q3 Report.docx", 2);
  const auto gone = add_file("/lib/gone.txt", 3, {}, "deleted");
  exec("UPDATE files SET keywords = '[\"x\",\"y\"]', summary = 's' WHERE id = ?1", {a});
  // [1] is valid JSON but holds no string, so the row must still load, with no keywords.
  exec("UPDATE files SET keywords = '[1]', extension = NULL WHERE id = ?1", {b});
  std::vector<std::string> asked;
  // Stands in for the real snippet source and records each call, so the size of asked shows how
  // often snippets were requested.
  q::SnippetGenerator gen = [&](const std::vector<std::int64_t>& ids, std::string_view text, bool marks) {
    asked.emplace_back(text);
    EXPECT_TRUE(marks);
    std::map<std::int64_t, std::string> m;
    for (auto id : ids) m[id] = "snip" + std::to_string(id);
    return m;
  };
  auto c = database::get_connection();
  // The deleted file is dropped without an error. b stands at positions 0 and 3 and a at 2; with
  // the last position counting, a comes first.
  auto rows = q::get_files_by_ids(c->get(), {b, gone, a, b}, "budget", true, gen);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, a);  // the later position of a repeated id counts
  EXPECT_EQ((*rows)[1].id, b);
  const auto& fa = (*rows)[0];
  // The name is HTML-escaped, but the mark elements around the hit are not, so a "<" in a file
  // name cannot open a tag in the displayed text.
  EXPECT_EQ(fa.filename_highlight, "a&lt;b <mark>budget</mark>.txt");
  EXPECT_EQ(fa.path_highlight, "/lib/a&lt;b <mark>budget</mark>.txt");
  EXPECT_EQ(fa.snippet, "snip" + std::to_string(a));
  EXPECT_EQ(fa.keywords, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fa.directory_path, "/lib");
  EXPECT_FALSE((*rows)[1].filename_highlight);
  EXPECT_TRUE((*rows)[1].keywords.empty());
  EXPECT_EQ((*rows)[1].extension, "");
  // One call served the whole page of rows, not one call per row.
  EXPECT_EQ(asked.size(), 1u);

  // Matching ignores case, but the marked text keeps the spelling of the file name. With the
  // snippet flag off, the generator is not called even though it is passed.
  auto report = q::get_files_by_ids(c->get(), {b}, "report", false, gen);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ((*report)[0].filename_highlight, "Q3 <mark>Report</mark>.docx");
  EXPECT_FALSE((*report)[0].snippet);
  // A name written decomposed is marked by the composed word, in its composed form.
  const auto cafe = add_file("/lib/Cafe\u0301 notes.txt", 4, {}, "active");
  auto accented = q::get_files_by_ids(c->get(), {cafe}, "caf\u00E9", false, gen);
  ASSERT_TRUE(accented.ok());
  // The name itself is returned as stored, still decomposed; composing affects the highlight
  // alone.
  EXPECT_EQ((*accented)[0].filename, "Cafe\u0301 notes.txt");
  EXPECT_EQ((*accented)[0].filename_highlight, "<mark>Caf\u00E9</mark> notes.txt");
  // Without a search text there is nothing to mark or excerpt, so the snippet flag has no effect
  // even when it is on.
  auto plain = q::get_files_by_ids(c->get(), {a}, std::nullopt, true, gen);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)[0].filename_highlight);
  EXPECT_FALSE((*plain)[0].snippet);
  EXPECT_EQ(asked.size(), 1u);  // neither call asked for snippets

  const std::string json = q::file_info_json(fa);
  EXPECT_NE(json.find("\"filename_highlight\":\"a&lt;b <mark>budget</mark>.txt\""), std::string::npos) << json;
  // A field without a value is written as null instead of being left out, so the key is present
  // for readers of the JSON.
  EXPECT_NE(json.find("\"highlight\":null"), std::string::npos);

  // A long page of ids, most of them of no file, well past SQLite's limit of compound selects.
  std::vector<std::int64_t> long_page;
  // b sits at index 300 and a at 700, so b must come first; the other 1198 ids match no file.
  for (std::int64_t i = 0; i < 1200; ++i) long_page.push_back(i == 700 ? a : i == 300 ? b : 1'000'000 + i);
  auto found = q::get_files_by_ids(c->get(), long_page, std::nullopt, false);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, b);
  EXPECT_EQ((*found)[1].id, a);

  std::vector<std::int64_t> many(300000, a);  // above any SQLite parameter limit
  // Repeats are not folded before binding: 300000 copies of one id still exceed the limit. The
  // call then fails with SQLite's own message instead of returning a partial page.
  auto too_many = q::get_files_by_ids(c->get(), many, std::nullopt, false);
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error().find("too many SQL variables"), std::string::npos) << too_many.error();
}

// A damaged row (a text where a number belongs, a name that is no UTF-8) is left out of a listing
// and of the rows by id; the other files list.
TEST_F(FileList, ARowThatCannotBeReadIsLeftOutAndTheOthersList) {
  // SQLite stores a text that is no number as text even in a numeric column, so such rows can
  // exist. In the third statement the byte FF can occur in no valid UTF-8, and the fourth puts a
  // blob where the path's text belongs.
  const char* damage[] = {"UPDATE files SET size = 'abc' WHERE id = ?1", "UPDATE files SET modified_at = 'x' WHERE id = ?1",
                          "UPDATE files SET filename = CAST(X'66FF' AS TEXT) WHERE id = ?1",
                          "UPDATE files SET path = X'2F6C69622F622E747874' WHERE id = ?1"};
  for (const char* sql : damage) {
    exec("DELETE FROM files", {});
    // The damaged row lies between the good ones by time and by requested position, so both
    // results show that reading goes on after it.
    const auto a = add_file("/lib/a.txt", 1), bad = add_file("/lib/b.txt", 2), c = add_file("/lib/c.txt", 3);
    exec(sql, {bad});
    q::FileListRequest req;
    req.page_size = 10;
    EXPECT_EQ(paths(list(req)), (std::vector<std::string>{"/lib/c.txt", "/lib/a.txt"})) << sql;
    auto conn = database::get_connection();
    auto rows = q::get_files_by_ids(conn->get(), {a, bad, c}, std::nullopt, false, {});
    ASSERT_TRUE(rows.ok()) << sql << ": " << rows.error();
    ASSERT_EQ(rows->size(), 2u) << sql;
    EXPECT_EQ((*rows)[0].id, a);
    EXPECT_EQ((*rows)[1].id, c);
  }
}

TEST_F(FileList, AFileWhoseTextCouldNotBeReadIsNotShownAsPreparing) {
  const auto failed = add_file("/lib/broken.docx", 1);
  const auto queued = add_file("/lib/queued.docx", 2);
  const auto read = add_file("/lib/read.docx", 3);
  const auto untracked = add_file("/lib/untracked.docx", 4);
  // read also has a failed task although it already has an excerpt, and untracked has no task row
  // at all. These are the two cases where looking at just the status or just the marker would go
  // wrong.
  for (auto [id, status] : {std::pair{failed, "failed"}, {queued, "pending"}, {read, "failed"}})
    exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (?1, 1, 'h', 0, ?2)",
         {id, std::string(status)});
  std::map<std::int64_t, std::string> snippets{{failed, ix::kWaitingQueueMarker},
                                               {queued, ix::kWaitingQueueMarker},
                                               {read, "an <mark>excerpt</mark>"},
                                               {untracked, ix::kWaitingQueueMarker}};
  auto c = database::get_connection();
  // Edits the map in place. A text changes when it is the waiting marker and the file's task has
  // failed, which holds here for failed alone.
  ix::mark_unreadable(c->get(), snippets);
  EXPECT_EQ(snippets[failed], ix::kUnreadableContentMarker);
  EXPECT_EQ(snippets[queued], ix::kWaitingQueueMarker);
  EXPECT_EQ(snippets[read], "an <mark>excerpt</mark>");  // an excerpt is never replaced
  EXPECT_EQ(snippets[untracked], ix::kWaitingQueueMarker);
}

TEST_F(FileList, IdsBeyond32BitsNeverAliasSmallerFiles) {
  const auto small = add_file("/w/small.txt", 1, 5);
  // Cut to 32 bits this id becomes 5, the id of small.txt. The set must leave the big file out
  // rather than report it under the other file's id.
  add_file("/w/big.txt", 1, (std::int64_t{1} << 32) + 5);
  exec("INSERT INTO tags (name, tag_category) VALUES ('w', 'w')");
  exec("INSERT INTO file_tags (file_id, tag_id) SELECT id, ?1 FROM files", {tag_id("w")});
  auto set = q::file_ids_with_any_tag_group({tag_id("w")});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(std::vector<std::int64_t>(set->begin(), set->end()), (std::vector<std::int64_t>{small}));
}

TEST_F(FileList, KeywordsFromNameThenDirectoriesOnce) {
  // "budget" occurs in both the file name and its folder; the term must appear once, and first,
  // because the name's terms come before those of the directories.
  const auto id = add_file("/lib/budget/budget.txt", 1, 100);
  const auto gone = add_file("/lib/old/budget.txt", 1, 101, "deleted");
  auto terms = q::file_keywords(static_cast<std::uint32_t>(id));
  ASSERT_TRUE(terms.ok()) << terms.error();
  std::size_t budget = 0;
  for (const auto& t : *terms) budget += t.term == "budget";
  EXPECT_EQ(budget, 1u);
  ASSERT_FALSE(terms->empty());
  EXPECT_EQ(terms->front().term, "budget");
  // A folder named like the extension: the term keeps the kind the file name gave it.
  const auto in_txt = add_file("/lib/txt/plan.txt", 1, 102);
  auto ext = q::file_keywords(static_cast<std::uint32_t>(in_txt));
  ASSERT_TRUE(ext.ok()) << ext.error();
  std::vector<std::string> txt_kinds;
  for (const auto& t : *ext)
    if (t.term == "txt") txt_kinds.push_back(t.kind);
  EXPECT_EQ(txt_kinds, (std::vector<std::string>{"ext"}));
  // A deleted file and an unknown id fail in the same way, with an error and not with an empty
  // list of terms.
  for (auto missing : {gone, std::int64_t{999999}}) {
    auto r = q::file_keywords(static_cast<std::uint32_t>(missing));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Query returned no rows");
  }
}

TEST(DirectoryPath, SplitsAtSlashesAndAtBackslashesOfWindowsFormText) {
  // Text that starts with a slash splits at slashes alone, so the backslash in "/x/back\slash.txt"
  // belongs to the name. A separator at the very start is kept as the directory, while "D:\a.txt"
  // gives "D:" without its backslash.
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\work\\a.txt", "D:\\work"}, {"a.txt", ""}, {"\\a.txt", "\\"}, {"/a.txt", "/"}, {"D:\\a.txt", "D:"},
      {"/x/y/z.txt", "/x/y"}, {"/x/back\\slash.txt", "/x"}, {"/x/a\\b/c.txt", "/x/a\\b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(q::directory_path(in), want) << in;
}

}  // namespace
