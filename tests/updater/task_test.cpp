// The update decision: minimum version, replay refusal, the running release, the row's addresses.
#include <gtest/gtest.h>

#include "tests/updater/test_keys.h"
#include "updater/task.h"

using namespace tessaro_lib;
using namespace tessaro_lib::updater;
using K = UpdateDecisionKind;

namespace {

// Builds a row that passes the address checks under test_settings, so a test can spoil one field
// at a time. The digit is repeated 64 times as the manifest hash: '1' and '2' give one version two
// different manifests.
UpdateInfo info_for(const std::string& version, char manifest_digit = '1') {
  UpdateInfo i;
  i.version = version;
  i.minimum_supported_version = "26.1.0";
  i.notes = "";
  i.url_win64 = "https://code.vornix.test/vornix-release/vornix/releases/download/v" + version + "/Vornix-" + version +
                "-linux-x86_64.tar.gz";
  i.mirror_url_win64 = "https://api.vornix.test/v1/downloads/Vornix-" + version + "-linux-x86_64.tar.gz";
  i.hash_win64 = std::string(64, 'a');
  i.size_win64 = 10;
  i.manifest_sha256 = std::string(64, manifest_digit);
  i.key_id = "release-key-2026-01";
  return i;
}

TEST(UpdateDecision, MovesOnlyForwardAndChecksTheRow) {
  // No signature is made in this test; the keys only fill the settings.
  vx_updater_test::TestKey a, b;
  const ReleaseSettings s = vx_updater_test::test_settings(a, b);
  vx_updater_test::ScratchDir dir;
  const auto tmp = dir.path() / "temp_update";
  // Keeps only the kind. The calls share tmp, so the order of the checks matters: each one meets
  // the accepted state that earlier steps left there.
  auto decide = [&](const UpdateInfo& i, const std::string& running = "26.11.100") {
    return decide_update(s, i, running, tmp).kind;
  };
  // The running release writes its own state; the same record stays up to date.
  EXPECT_EQ(decide(info_for("26.11.100"), "26.11.100"), K::UpToDate);
  EXPECT_EQ(load_accepted_manifest_state(tmp).state.version, "26.11.100");
  EXPECT_EQ(decide(info_for("26.11.100"), "26.11.100"), K::UpToDate);
  EXPECT_EQ(decide(info_for("26.11.100", '2'), "26.11.100"), K::ReplayRefused) << "same version, other manifest";

  // Calls decide_update itself because the plan is needed: its candidate, once persisted, makes
  // 26.11.209 the release that later rows are measured against.
  auto newer = decide_update(s, info_for("26.11.209"), "26.11.100", tmp);
  // Stops the test here on any other kind, since the lines below dereference the plan.
  ASSERT_EQ(newer.kind, K::Download);
  EXPECT_EQ(newer.plan->installer_path, tmp / "vornix_setup_26.11.209.tar.gz");
  EXPECT_EQ(newer.plan->sources.size(), 2u);
  ASSERT_TRUE(persist_accepted_manifest_state(tmp, *newer.plan->candidate));
  // 26.11.150 is newer than the running 26.11.100, so only the stored 26.11.209 can refuse it.
  EXPECT_EQ(decide(info_for("26.11.150")), K::ReplayRefused) << "older than the accepted release";
  EXPECT_EQ(decide(info_for("26.11.209", '3')), K::ReplayRefused);
  // The accepted release with its own manifest is still offered while 26.11.100 runs.
  EXPECT_EQ(decide(info_for("26.11.209")), K::Download);

  // Starts from 26.11.300, newer than the stored 26.11.209, so the result comes from the change
  // and not from replay refusal.
  auto with = [&](auto change) {
    UpdateInfo i = info_for("26.11.300");
    change(i);
    return decide(i);
  };
  // One above the running 26.11.100 is enough to refuse; a minimum that is no version, as in the
  // next case, ends the same way.
  EXPECT_EQ(with([](UpdateInfo& i) { i.minimum_supported_version = "26.11.101"; }), K::BelowMinimum);
  EXPECT_EQ(with([](UpdateInfo& i) { i.minimum_supported_version = "x"; }), K::BelowMinimum);
  EXPECT_EQ(with([](UpdateInfo& i) { i.url_win64 = ""; }), K::NoPlatformUrl);
  EXPECT_EQ(with([](UpdateInfo& i) { i.url_win64 += "?x=1"; }), K::InvalidPlatformUrl);
  EXPECT_EQ(with([](UpdateInfo& i) { i.url_win64 = "https://evil.test/p"; }), K::InvalidPlatformUrl);
  EXPECT_EQ(with([](UpdateInfo& i) { i.mirror_url_win64 = "http://api.vornix.test/p"; }), K::InvalidPlatformUrl);
  // 'g' is no hexadecimal digit: the hash has the right length but not the form, and shares its
  // kind with the bad addresses.
  EXPECT_EQ(with([](UpdateInfo& i) { i.hash_win64 = std::string(64, 'g'); i.manifest_sha256 = ""; }), K::InvalidPlatformUrl);
  EXPECT_EQ(decide(info_for("26.11.050")), K::ReplayRefused) << "older than the store";
  EXPECT_EQ(decide(info_for("26.11.50")), K::ReplayRefused);

  // An unreadable state refuses every release that carries a state of its own.
  { std::ofstream(tmp / "accepted-release-manifest.json", std::ios::trunc) << "{"; }
  // 26.12.0 is newer than everything accepted so far, so the refusal comes from the state file.
  // The block above closes the stream first, which puts the broken text on disk before it is read.
  EXPECT_EQ(decide(info_for("26.12.0")), K::ReplayRefused);
}

}  // namespace
