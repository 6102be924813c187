/*
 * Feeds literal values to the selection helpers and checks what they return. The two builders fill
 * the fields the helpers look at and leave the others at their defaults. The cases run from job
 * choice and path scoping to watched-path merging, lookups and batch maps. They pin tie-breaks,
 * path comparison and the results for empty or unmatched input, so a changed rule shows up here
 * first.
 */
#include "records/selection_steps.h"
#include "utils/path_utils.h"

#include <gtest/gtest.h>

namespace rec = tessaro_lib::records;

static rec::ScanDirectory dir(std::int64_t id, std::string path, bool enabled = true) {
  rec::ScanDirectory d;
  d.id = id;
  d.path = std::move(path);
  d.enabled = enabled;
  return d;
}

static rec::DueJobCandidate job(std::int64_t id, std::int64_t at, std::int64_t prio) {
  rec::DueJobCandidate c;
  c.id = id;
  c.next_run_at = at;
  c.priority = prio;
  return c;
}

TEST(SelectionSteps, DueJobSelection) {
  // The result is an index into the list, not a job id. The two times use different units:
  // 1'700'000'000 s becomes 1'700'000'000'000 ms, which is 500 ms earlier than job 1.
  EXPECT_EQ(rec::select_next_due_job({job(1, 1'700'000'000'500, 0), job(2, 1'700'000'000, 0)}), 1u);
  // At equal times the higher priority wins, 9 over 5. If that ties too, the higher id wins
  // wherever it stands, as the next two lines show with 8 against 3.
  EXPECT_EQ(rec::select_next_due_job({job(1, 5000, 5), job(2, 5000, 9)}), 1u);
  EXPECT_EQ(rec::select_next_due_job({job(3, 5000, 5), job(8, 5000, 5)}), 1u);
  EXPECT_EQ(rec::select_next_due_job({job(8, 5000, 5), job(3, 5000, 5)}), 0u);
  EXPECT_EQ(rec::select_next_due_job({}), std::nullopt);
  // Seconds are multiplied by 1000. This is the most negative value whose product still fits in 64
  // bits; below it the result stays at the minimum instead of wrapping.
  EXPECT_EQ(rec::normalize_run_at_ms(-9'223'372'036'854'775), -9'223'372'036'854'775'000);
  EXPECT_EQ(rec::normalize_run_at_ms(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(rec::normalize_run_at_ms(100'000'000'000), 100'000'000'000);
}

TEST(SelectionSteps, DirectoriesAndWatchedPaths) {
  std::vector<rec::ScanDirectory> dirs = {dir(3, "/home/u/Desktop", false), dir(7, "/home/u/Docs"), dir(9, "/home/u/Docs2")};
  // Docs2 shares the text prefix but is a different folder, so a scope matches on whole path
  // components. The disabled directory 3 still counts in the next check.
  EXPECT_EQ(rec::scope_directory_ids(dirs, "/home/u/Docs"), std::vector<std::int64_t>{7});
  EXPECT_EQ(rec::scope_directory_ids(dirs, "/home/u/"), (std::vector<std::int64_t>{3, 7, 9}));
  EXPECT_TRUE(rec::path_is_within("C:\\a\\b", "C:/a"));
  EXPECT_EQ(rec::rule_source_roots(dirs).size(), 2u);

  // Case, slash direction and a trailing slash do not make a path different. The first spelling is
  // kept and the blank entry is dropped.
  EXPECT_EQ(rec::clean_watched_paths({"C:\\Users\\A\\Downloads", "c:/users/a/downloads/", "  ", "D:\\Inbox"}),
            (std::vector<std::string>{"C:\\Users\\A\\Downloads", "D:\\Inbox"}));
  // The first list loses what the second names, leaving Desktop, and then the third list is
  // appended. That is how Downloads returns, now behind Desktop.
  EXPECT_EQ(rec::migrate_watched_paths({"C:\\Users\\A\\Downloads", "C:\\Users\\A\\Desktop"}, {"c:/USERS/a/downloads/"},
                                       {"C:\\Users\\A\\Downloads", "E:\\x"}),
            (std::vector<std::string>{"C:\\Users\\A\\Desktop", "C:\\Users\\A\\Downloads", "E:\\x"}));
  // A disabled managed directory on the Desktop does not count.
  EXPECT_FALSE(rec::desktop_overlaps_managed(dirs, tessaro_lib::utils::path_utils::normalize_path_key_trimmed("/home/u/Desktop")));
  dirs[0].enabled = true;
  EXPECT_TRUE(rec::desktop_overlaps_managed(dirs, tessaro_lib::utils::path_utils::normalize_path_key_trimmed("/HOME/u/Desktop/")));

  // Id 99 matches no directory and is skipped, while 7 is granted although it is disabled.
  auto granted = rec::select_granted_directories({dir(3, "/a"), dir(7, "/b", false)}, {7, 99});
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0], (rec::AuthorizedDirectory{7, "/b"}));
}

TEST(SelectionSteps, PicksAndLookups) {
  std::vector<std::string> queue = {"a", "b", "c"};
  auto id = [](const std::string& s) { return s; };
  EXPECT_EQ(*rec::pick_free_item(queue, {"a"}, id), "b");
  EXPECT_EQ(rec::pick_free_item(queue, {"a", "b", "c"}, id), nullptr);
  std::vector<std::pair<int, std::string>> peers = {{1, "k1"}, {2, "k2"}, {3, "k2"}};
  EXPECT_EQ(rec::find_trusted_peer(peers, "k2", [](const auto& p) { return p.second; })->first, 2);
  EXPECT_EQ(rec::find_trusted_peer(peers, "k", [](const auto& p) { return p.second; }), nullptr);
  // A non-empty prefix and exactly "id" after the colon are required, so plain "id", "r:ids" and
  // ":id" do not match. The first hit wins.
  EXPECT_EQ(rec::find_prefixed_id_attribute({"id", "name", "r:id", "x:id"}), 2u);
  EXPECT_EQ(rec::find_prefixed_id_attribute({"id", "r:ids", ":id"}), std::nullopt);
}

TEST(SelectionSteps, MapsNumbersAndTexts) {
  std::vector<std::pair<std::string, int>> batch = {{"\\\\?\\C:\\a.txt", 1}, {"C:\\a.txt", 2}, {"/b", 3}};
  // The verbatim prefix is dropped from the key, so the first two entries collide and the later
  // one, 2, stays.
  auto m = rec::batch_path_map(batch, [](const auto& e) { return std::string_view(e.first); });
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("C:\\a.txt").second, 2);
  auto numbered = rec::number_candidates(std::vector<std::string>{"x", "y"}, 5);
  EXPECT_EQ(numbered[1], (std::pair<std::int64_t, std::string>{6, "y"}));
  std::vector<std::int64_t> segs = {10, 11};
  EXPECT_EQ(*rec::find_segment_by_id(segs, "11", [](std::int64_t v) { return std::to_string(v); }), 11);
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, while the rest of the path stays.
  EXPECT_EQ(rec::folder_texts({"/ok", "/bad\xff"}), (std::vector<std::string>{"/ok", "/bad\xEF\xBF\xBD"}));
}
