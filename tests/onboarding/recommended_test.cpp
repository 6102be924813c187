// The first-scan proposals: the Desktop, its newest shortcuts (symlinks and Type=Link files), the
// folders recent files stand for, and the content score of a folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ext_registry.h"
#include "onboarding/onboarding.h"
#include "tests/fixtures/suite_database.h"
#include "tests/fixtures/test_paths.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;

namespace {

// Sets a link's own modification time (not its target's).
void touch_link(const fs::path& p, long secs) {
  // The first entry is the access time, the second the modification time. Without
  // AT_SYMLINK_NOFOLLOW the call would stamp the folder behind the link and leave the link's own
  // time as it was. A failed ASSERT here leaves this helper, not the calling test.
  timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The suite shares one database, while each test gets a home folder of its own, named after the
// process id and the test, with HOME pointing at it. The two XDG variables are cleared so that the
// developer's own desktop setting cannot replace home_/Desktop.
class Recommended : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = new fs::path(vx_test::start_suite_database("vx-onboard-")); }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }
  // Only this test's home: the tests run as parallel processes sharing the parent folder.
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of TearDown.
    fs::remove_all(home_, ec);
  }
  void SetUp() override {
    // Not below the temp folder, which the default exclusions leave out.
    home_ = fs::path(vx_test::binary_dir()) / "test-homes" /
            (std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since stray entries would
    // change the proposals.
    fs::remove_all(home_);
    fs::create_directories(home_ / "Desktop");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DESKTOP_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  static inline fs::path* root_ = nullptr;
  fs::path home_;
};

TEST_F(Recommended, TheDesktopThenItsTwoNewestShortcutsToFolders) {
  for (const char* d : {"work/alpha", "work/beta", "work/gamma", "Downloads/x"}) fs::create_directories(home_ / d);
  fs::create_symlink(home_ / "work/alpha", home_ / "Desktop/alpha");
  fs::create_symlink(home_ / "work/beta", home_ / "Desktop/beta");
  { std::ofstream(home_ / "Desktop/gamma.desktop") << "[Desktop Entry]\nType=Link\nURL=file://" << (home_ / "work/gamma").string() << "\n"; }
  // This link gets the newest time of all, 4000, so it would come first among the shortcuts if its
  // target were accepted.
  fs::create_symlink(home_ / "Downloads/x", home_ / "Desktop/dl");  // never proposed
  // Times are set by hand because links made moments apart give no dependable order. Newest first
  // this means beta (3000), gamma (2000), alpha (1000); with room for two shortcuts, alpha drops
  // out.
  touch_link(home_ / "Desktop/alpha", 1000);
  touch_link(home_ / "Desktop/beta", 3000);
  touch_link(home_ / "Desktop/gamma.desktop", 2000);
  touch_link(home_ / "Desktop/dl", 4000);
  auto list = onboarding::compute_recommended_directories();
  ASSERT_TRUE(list.ok());
  // More proposals may follow the first three, so the size is a lower bound and the last loop
  // searches the whole list for alpha.
  ASSERT_GE(list->size(), 3u);
  const auto& l = *list;
  EXPECT_EQ(l[0].path, (home_ / "Desktop").string());
  EXPECT_TRUE(l[0].selected);
  EXPECT_EQ(l[1].path, (home_ / "work/beta").string());
  EXPECT_EQ(l[1].score, 100);
  // Of the two shortcuts just the newest is preselected; the second scores one less and is left
  // for the user to choose.
  EXPECT_TRUE(l[1].selected);
  EXPECT_EQ(l[2].path, (home_ / "work/gamma").string());
  EXPECT_EQ(l[2].score, 99);
  EXPECT_FALSE(l[2].selected);
  for (const auto& d : l) EXPECT_NE(d.path, (home_ / "work/alpha").string());
}

TEST_F(Recommended, CandidatesMergeByPriorityAndRecentFilesStandForTheirFolder) {
  std::vector<onboarding::RecommendedDirectory> list;
  EXPECT_TRUE(onboarding::add_candidate(list, {"/h/Desktop", "desktop", "desktop_reason", 0, true}));
  // Refused in spite of its score of 100, because the listed Desktop already contains it.
  EXPECT_FALSE(onboarding::add_candidate(list, {"/h/Desktop/in", "desktop_shortcut", "r", 100, true}));
  EXPECT_TRUE(onboarding::add_candidate(list, {"/h/Work/a", "recent_activity", "r", 10, false}));
  // A parent takes the place of a listed child: /h/Work/a goes, /h/Work comes in, and the list
  // stays at two entries.
  EXPECT_TRUE(onboarding::add_candidate(list, {"/h/Work", "desktop_shortcut", "r", 100, true}));  // covers it
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].path, "/h/Work");
  EXPECT_TRUE(onboarding::add_candidate(list, {"/h/work", "recent_activity", "r", 1, false}));  // Linux: case counts

  const std::vector<std::string> volumes = {"/h", "/mnt/data"};
  const std::optional<std::string> desktop = "/h/Desktop";
  EXPECT_EQ(onboarding::activity_directory_in("/h/Desktop/a/b.txt", desktop, volumes).value_or(""), "/h/Desktop");
  // Outside the Desktop, a file stands for the first folder below its volume, however deep it
  // lies: /h/Projects/r/a.docx gives /h/Projects. The next line does the same below /mnt/data.
  EXPECT_EQ(onboarding::activity_directory_in("/h/Projects/r/a.docx", desktop, volumes).value_or(""), "/h/Projects");
  EXPECT_EQ(onboarding::activity_directory_in("/mnt/data/W/a/x.xlsx", desktop, volumes).value_or(""), "/mnt/data/W");
  // A file directly in the volume's root has no folder to stand for. The two lines after it cover
  // a path outside the volumes and a folder that is refused by its name.
  EXPECT_FALSE(onboarding::activity_directory_in("/h/notes.txt", desktop, volumes));
  EXPECT_FALSE(onboarding::activity_directory_in("/usr/share/doc/a.txt", desktop, volumes));
  EXPECT_FALSE(onboarding::activity_directory_in("/h/Steam/x/a.txt", desktop, volumes));
  EXPECT_EQ(onboarding::activity_directory_in("/h/back\\slash/a.txt", desktop, volumes).value_or(""),
            "/h/back\\slash");  // a backslash is part of a name
}

TEST_F(Recommended, TheContentScoreCountsRecentDocumentsAndNeverFollowsLinks) {
  // Puts the pdf entry in the extension cache, so this test does not depend on what was loaded
  // before it.
  ext_registry::replace_cache({{"pdf", {"pdf", "pdf", "ft_pdf"}}});
  const fs::path top = home_ / "Papers";
  fs::create_directories(top / "sub");
  for (int i = 0; i < 5; ++i) std::ofstream(top / ("p" + std::to_string(i) + ".pdf")) << "x";
  EXPECT_EQ(onboarding::content_score(top.string(), 0), 110u);  // 10 x 5 + 60, not descended
  const fs::path deep = home_ / "Deep";
  fs::create_directories(deep / "inner");
  for (int i = 0; i < 2; ++i) std::ofstream(deep / "inner" / ("n" + std::to_string(i) + ".md")) << "x";
  // The link leads to the folder that just scored 110; following it would lift the result above
  // the 16 expected below.
  fs::create_directory_symlink(top, deep / "link");
  // Files one level down count 8 each, where those directly in the scored folder count 10.
  EXPECT_EQ(onboarding::content_score(deep.string(), 0), 16u);  // 8 x 2 through "inner" only
}

}  // namespace
