/*
 * Checks how the config helpers turn an executable path into the runtime root and the directories
 * below it, by path arithmetic alone with no directory created. A path without a usable parent is
 * an error: the try_ form returns it and the plain form ends the process with 70. The last test
 * covers the comparison of recorded install locations, which decides whether a copy counts as
 * portable.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "config/runtime_paths.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;

TEST(RuntimePaths, EverythingLivesBesideTheExecutable) {
  const config::ExecutablePath exe = fs::path("/opt/tools/vornix");
  EXPECT_EQ(config::runtime_root(exe), fs::path("/opt/tools"));
  EXPECT_EQ(config::app_root_dir(exe), fs::path("/opt/tools"));
  EXPECT_EQ(config::database_path(exe), fs::path("/opt/tools/data/vornix.db"));
  EXPECT_EQ(config::fts_index_dir(exe), fs::path("/opt/tools/data/fts"));
  EXPECT_EQ(config::dicts_dir(exe), fs::path("/opt/tools/data/dicts"));
  EXPECT_EQ(config::logs_dir(exe), fs::path("/opt/tools/logs"));
  EXPECT_EQ(config::diagnostics_dir(exe), fs::path("/opt/tools/diagnostics"));
  EXPECT_EQ(config::temp_update_dir(exe), fs::path("/opt/tools/temp_update"));
  auto a = config::try_runtime_paths(exe);
  auto b = config::try_runtime_paths(exe);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->data, fs::path("/opt/tools/data"));
  EXPECT_EQ(a->webview_profile.filename(), "webview");
  EXPECT_EQ(a->webview_profile.parent_path().filename(), "com.vornix.desktop");
  EXPECT_FALSE(fs::exists("/opt/tools")) << "building paths creates nothing";
}

TEST(RuntimePaths, FilesystemRootIsAValidRoot) {
  const config::ExecutablePath exe = fs::path("/vornix");
  EXPECT_EQ(config::runtime_root(exe), fs::path("/"));
  EXPECT_EQ(config::data_dir(exe), fs::path("/data"));
}

TEST(RuntimePaths, UnresolvableRootNeverFallsBack) {
  {
    const config::ExecutablePath failing = support::err("No such file or directory");
    auto r = config::try_runtime_root(failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");
    EXPECT_EXIT((void)config::runtime_root(failing), ::testing::ExitedWithCode(70), "");
    EXPECT_FALSE(config::app_base_dir(failing).empty()) << "the base directory falls back instead";
  }
  // A bare file name has an empty parent path, so there is no root to derive, even though the
  // lookup itself succeeded.
  const config::ExecutablePath bare = fs::path("vornix");
  EXPECT_EQ(config::try_runtime_root(bare).error(), "current executable has no parent directory");
}

TEST(InstallLocation, NormalisationAndPortableTest) {
  struct Case {
    const char* location;
    const char* base;
    bool portable;
  };
  const std::vector<Case> cases = {
      {"  \"C:\\Program Files\\Vornix\\\"  ", "C:\\program files\\vornix", false},
      {"\\\\?\\C:\\Apps\\Vornix", "C:\\apps\\vornix", false},
      {"\\\\?\\UNC\\srv\\share\\Vornix", "\\\\srv\\share\\vornix", false},
      {"C:/Apps/VORNIX//", "c:\\apps\\vornix", false},
      {"   ", "C:\\x", true},
      {"\"\"", "C:\\x", true},
      {"\"", "\"", false},
      {"C:\\Other", "C:\\x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::is_portable_copy_of(c.base, {c.location}), c.portable) << c.location;
  EXPECT_TRUE(config::is_portable_copy_of("C:\\x", {}));
  EXPECT_EQ(config::normalize_install_location("\\\\?\\UNC\\A\\B"), "\\\\a\\b");
  EXPECT_EQ(config::normalize_install_location("//"), "");
  EXPECT_EQ(config::normalize_install_location("C:\\\xC3\x84RGER"), "c:\\\xC3\xA4rger");
}
