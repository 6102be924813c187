/*
 * Checks, on plain strings, which stored directories lie below a candidate folder, how the Windows
 * extended path prefix is removed, and how browser bindings are written as JSON. No database or
 * disk is involved.
 */
#include "commands/covered_dirs.h"

#include <gtest/gtest.h>

using namespace tessaro_lib::commands;
using V = std::vector<std::string>;

// In the first case the candidate itself is dropped and b stays before a, as stored.
// "/home/u/workshop" does not lie below "/home/u/work/": a separator must follow the shared part.
TEST(CoveredDirectories, KeepsStrictDescendantsInIdOrder) {
  struct Case {
    const char* candidate;
    V stored;
    V covered;
  };
  const Case cases[] = {
      {"/home/u/work", {"/home/u/work/b", "/home/u/work", "/home/u/work/a"}, {"/home/u/work/b", "/home/u/work/a"}},
      {"/home/u/work/", {"/home/u/work/projects", "/home/u/workshop"}, {"/home/u/work/projects"}},
      {"/home/u/Work", {"/home/u/work/projects"}, {}},  // case-sensitive
      {"/home/u/work", {}, {}},
      {"D:\\Work\\", {"D:\\Work\\Projects", "D:\\Workshop", "D:/Work"}, {"D:\\Work\\Projects"}},
      {"\\\\server\\share", {"\\\\server\\share\\docs"}, {"\\\\server\\share\\docs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(covered_among(c.candidate, c.stored), c.covered) << c.candidate;
}

TEST(CoveredDirectories, ExtendedPrefixIsRemoved) {
  EXPECT_EQ(strip_extended_prefix("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(strip_extended_prefix("\\\\?\\D:\\Work"), "D:\\Work");
  EXPECT_EQ(strip_extended_prefix("/home/u"), "/home/u");
}

TEST(BrowserBinding, WritesEveryMemberInOrder) {
  // The values sit at the edges: the largest 32-bit unsigned number, a negative time, and quotes
  // and a newline that need escaping.
  MobileBrowserBinding b{"k1", 4294967295u, "fh", "Ann's \"phone\"\n", -5};
  EXPECT_EQ(browser_bindings_json({b}),
            R"([{"key_id":"k1","identity_epoch":4294967295,"fingerprint_hash":"fh","display_name":"Ann's \"phone\"\n",)"
            R"("last_authenticated_at":-5}])");
  EXPECT_EQ(browser_bindings_json({}), "[]");
}
