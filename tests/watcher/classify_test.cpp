// The early filter of event paths: the program's own directories and the path-shaped rules.
#include <gtest/gtest.h>

#include "exclusion/exclusion_cache.h"
#include "scanner/watcher/watcher.h"
#include "utils/path_keys.h"

namespace {

using namespace tessaro_lib;
using scanner::PathStyle;
using View = utils::path_utils::ExclusionCacheView;

// Runs one table through both path styles. A dropped path gives no key, and a kept one must give
// the same key that path_key_from_components builds.
TEST(ClassifyEventPath, DropsWhatTheRuleCategoriesRefuseAndGivesTheKeyOtherwise) {
  // The cases below point at these views, and each list has its own way to match: protected paths
  // fold ASCII case, absolute paths compare exactly, and names match whole components, the last
  // one included.
  View win;
  win.protected_paths = {"C:\\Work\\Private"};
  win.absolute_paths = {"C:\\Exact\\Case"};
  win.directory_names = {"node_modules"};
  win.drive_roots = {"D:\\"};
  // In the Posix style protected paths keep their case, so /work/private/a.txt passes although
  // /Work/Private is protected.
  View posix;
  posix.protected_paths = {"/Work/Private"};
  posix.drive_roots = {"/"};
  posix.directory_display_names = {"build"};  // the second list serves while the first is empty
  struct Case {
    const View* rules;
    PathStyle style;
    const char* path;
    bool kept;
  } cases[] = {
      {&win, PathStyle::Windows, "c:\\work\\private\\a.txt", false},  // ASCII folded
      {&win, PathStyle::Windows, "c:\\exact\\case\\a.txt", true},     // exact
      {&win, PathStyle::Windows, "C:\\Exact\\Case\\a.txt", false},
      {&win, PathStyle::Windows, "D:\\proj\\node_modules\\x\\y.js", false},
      {&win, PathStyle::Windows, "D:\\proj\\node_modules", false},
      {&win, PathStyle::Windows, "D:\\proj\\Node_Modules\\y.js", true},
      {&win, PathStyle::Windows, "\\\\server\\share\\node_modules\\a", false},
      {&win, PathStyle::Windows, "\\\\server\\node_modules\\a", true},  // the share name is not compared
      {&win, PathStyle::Windows, "D:\\", false},
      {&win, PathStyle::Windows, "D:\\a.txt", true},
      {&posix, PathStyle::Posix, "/work/private/a.txt", true},
      {&posix, PathStyle::Posix, "/Work/Private/a.txt", false},
      {&posix, PathStyle::Posix, "/", false},
      {&posix, PathStyle::Posix, "/src/build/out.o", false},
      {&posix, PathStyle::Posix, "/src/Build/out.o", true},
      {nullptr, PathStyle::Posix, "/src/build/out.o", true},  // rules not loaded yet
  };
  for (const auto& c : cases) {
    // The list of own directories is empty here, so only the rules can drop a path.
    auto key = scanner::watcher::classify_event_path(c.path, {}, c.style, c.rules);
    EXPECT_EQ(key.has_value(), c.kept) << c.path;
    if (key) {
      EXPECT_EQ(*key, scanner::path_key_from_components(c.style, c.path)) << c.path;
    }
  }
}

// The rules are null here, so only the list of own directories can drop a path.
TEST(ClassifyEventPath, TheProgramsOwnDirectoriesAreNeverReported) {
  // The list holds keys, not raw paths, so it is built with the same function that the keys of
  // events are checked against.
  const std::vector<std::string> ignored = {scanner::path_key_from_components(PathStyle::Posix, "/home/u/vx/data")};
  EXPECT_FALSE(scanner::watcher::classify_event_path("/home/u/vx/data/vornix.db", ignored, PathStyle::Posix, nullptr));
  // "/home/u/vx/database.txt" starts with the same characters as the ignored directory but lies
  // outside it: a match has to end at a component boundary.
  EXPECT_TRUE(scanner::watcher::classify_event_path("/home/u/vx/database.txt", ignored, PathStyle::Posix, nullptr));
}

}  // namespace
