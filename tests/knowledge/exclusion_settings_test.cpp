// Saving the settings page's rules and switches through the dispatch.
#include <gtest/gtest.h>

#include "tests/knowledge/fixture.h"

namespace {

using namespace ktest;

// Text passed as rest lands inside the input object after resetTypes, so it has to begin with its
// own comma.
std::string save(const std::string& switches, const std::string& rest = "") {
  return R"({"input":{"switches":)" + switches + R"(,"rules":null,"resetTypes":null)" + rest + "}}";
}
const std::string kAllOn =
    R"({"ignoreHiddenDirs":true,"ignoreRemovableVolumes":true,"ignoreNetworkPaths":true,"ignoreHiddenFiles":true,"ignoreSystemFiles":true})";
// Differs from kAllOn in ignoreHiddenFiles alone, so a flag raised when one follows the other
// comes from that switch.
const std::string kHiddenFilesOff =
    R"({"ignoreHiddenDirs":true,"ignoreRemovableVolumes":true,"ignoreNetworkPaths":true,"ignoreHiddenFiles":false,"ignoreSystemFiles":true})";

struct ExclusionSettings : KnowledgeBound {};

TEST_F(ExclusionSettings, FlagsFollowTheChangesAndAFailedSaveKeepsNothing) {
  (void)shell->call("save_scan_exclusion_settings", save(kAllOn));
  // The save before this one put the switches into a known state; repeating it changes nothing, so
  // neither flag may be raised.
  json r = answer(shell->call("save_scan_exclusion_settings", save(kAllOn)));
  EXPECT_EQ(r.dump(), R"({"needsClean":false,"needsRescan":false,"syncError":"GITIGNORE_WATCH_UNAVAILABLE","syncQueued":false})");
  r = answer(shell->call("save_scan_exclusion_settings", save(kHiddenFilesOff)));
  // Files that used to be passed over may now be found, which takes a rescan. Nothing already
  // stored has become excluded, so there is nothing to clean.
  EXPECT_EQ(r["needsRescan"], true);
  EXPECT_EQ(r["needsClean"], false);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'scan.filter.ignore_hidden_files'"), "false");

  // A protected rule refuses the patch, and the switches of the same save are rolled back.
  const std::int64_t prot = count("SELECT id FROM scan_exclusions WHERE source = 'protected' LIMIT 1");
  // count returns the first integer of the result, here an id, and -1 if the query fails or finds
  // nothing usable.
  ASSERT_GT(prot, 0);
  EXPECT_EQ(rejection(shell->call("save_scan_exclusion_settings",
                                  R"({"input":{"switches":)" + kAllOn + R"(,"rules":[{"id":)" + std::to_string(prot) +
                                      R"(,"enabled":false}],"resetTypes":null}})")),
            "ERROR_PROTECTED_EXCLUSION_RULE");
  // The refused save asked for true, so the stored false shows that its switches were undone with
  // it.
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'scan.filter.ignore_hidden_files'"), "false");
  // An unknown rule id gets a code of its own, apart from the one for protected rules.
  EXPECT_EQ(rejection(shell->call("save_scan_exclusion_settings",
                                  R"({"input":{"switches":)" + kAllOn + R"(,"rules":[{"id":987654,"enabled":true}],"resetTypes":null}})")),
            "ERROR_EXCLUSION_RULE_NOT_FOUND");

  // A default rule switched off, then a reset of the extension rules.
  const std::int64_t def = count("SELECT id FROM scan_exclusions WHERE source = 'default' AND enabled = 1 AND is_readonly = 0 "
                                 "AND readonly = 0 LIMIT 1");
  ASSERT_GT(def, 0);
  r = answer(shell->call("save_scan_exclusion_settings",
                         R"({"input":{"switches":)" + kHiddenFilesOff + R"(,"rules":[{"id":)" + std::to_string(def) +
                             R"(,"enabled":false}],"resetTypes":null}})"));
  // Switching an exclusion off acts like switching off hidden files above: a rescan, but no clean.
  EXPECT_EQ(r["needsRescan"], true);
  EXPECT_EQ(r["needsClean"], false);
  r = answer(shell->call("save_scan_exclusion_settings",
                         R"({"input":{"switches":)" + kHiddenFilesOff + R"(,"rules":null,"resetTypes":["ext"]}})"));
  EXPECT_EQ(r["needsRescan"], true);
  // The reset raises both flags, unlike the two saves before it, which only loosened the rules.
  EXPECT_EQ(r["needsClean"], true);
  // Leaving out the switches altogether is refused, although rules and resetTypes may be null.
  EXPECT_NE(rejection(shell->call("save_scan_exclusion_settings", R"({"input":{"rules":null,"resetTypes":null}})")), "");
}

}  // namespace
