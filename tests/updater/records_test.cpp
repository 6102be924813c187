// Update records: the three JSON forms, the accepted state and its durable file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/updater/test_keys.h"
#include "updater/records.h"

using namespace tessaro_lib;
using namespace tessaro_lib::updater;
namespace fs = std::filesystem;

namespace {

using vx_updater_test::slurp;

TEST(UpdateRecords, UpdateInfoWritesThirteenMembersAndReadsDefaults) {
  UpdateInfo info;
  info.version = "26.11.209";
  info.minimum_supported_version = "26.1.0";
  info.notes = "Release notes: x";
  info.hash_win64 = std::string(64, 'a');
  info.size_win64 = 7;
  const std::string text = write_update_info(info);
  // The exact text pins member order and how unset values look: plain strings are written as "",
  // while a hash that was never set is written as null.
  EXPECT_EQ(text,
            "{\"version\":\"26.11.209\",\"minimum_supported_version\":\"26.1.0\",\"notes\":\"Release notes: x\","
            "\"url_win64\":\"\",\"hash_win64\":\"" + std::string(64, 'a') + "\",\"mirror_url_win64\":\"\","
            "\"size_win64\":7,\"manifest_sha256\":\"\",\"key_id\":\"\",\"url_mac\":\"\",\"hash_mac\":null,"
            "\"url_linux\":\"\",\"hash_linux\":null}");
  auto back = read_update_info(text);
  ASSERT_TRUE(back) << back.error();
  // Comparing the text written again covers all members at once, including that a null hash comes
  // back as unset.
  EXPECT_EQ(write_update_info(*back), text);

  // Only version and notes are given here: the rest falls back to defaults, and the unknown member
  // is ignored.
  auto small = read_update_info(R"({"version":"1.0.0","notes":"","extra":[1]})");
  ASSERT_TRUE(small) << small.error();
  EXPECT_FALSE(small->hash_win64);
  EXPECT_EQ(small->size_win64, 0u);
  // In order: notes missing, a repeated member, a negative size, null for a required string, text
  // after the object, and an array in place of an object.
  for (const char* bad : {R"({"version":"1.0.0"})", R"({"version":"1","notes":"","version":"2"})",
                          R"({"version":"1","notes":"","size_win64":-1})", R"({"version":"1","notes":null})",
                          R"({"version":"1","notes":""} x)", R"(["1","",""])"})
    EXPECT_FALSE(read_update_info(bad)) << bad;
}

TEST(UpdateRecords, AcceptedStateComesOnlyFromACompleteDescription) {
  UpdateInfo info;
  info.version = "26.11.209";
  // Upper-case hex counts as a valid hash and must not be lowered on the way, which the comparison
  // below relies on.
  info.manifest_sha256 = std::string(64, 'B');
  info.key_id = "release-key-2026-01";
  info.hash_win64 = std::string(64, 'c');
  auto state = accepted_state_from_update_info(info);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->manifest_sha256, std::string(64, 'B')) << "copied unchanged";
  EXPECT_EQ(state->package_sha256, std::string(64, 'c'));
  // Changes a copy of the complete description, so each case lacks exactly one thing and the
  // refusal can have no other cause.
  auto without = [&](auto change) {
    UpdateInfo i = info;
    change(i);
    return accepted_state_from_update_info(i).has_value();
  };
  EXPECT_FALSE(without([](UpdateInfo& i) { i.hash_win64.reset(); }));
  EXPECT_FALSE(without([](UpdateInfo& i) { i.hash_win64 = std::string(63, 'c'); }));
  EXPECT_FALSE(without([](UpdateInfo& i) { i.manifest_sha256.pop_back(); }));
  EXPECT_FALSE(without([](UpdateInfo& i) { i.manifest_sha256[3] = 'g'; }));
  EXPECT_FALSE(without([](UpdateInfo& i) { i.key_id = "  \t"; }));

  EXPECT_EQ(write_update_ready_payload({"26.11.209", "n \"q\"", "/r/temp_update/x.tar.gz"}),
            R"({"version":"26.11.209","notes":"n \"q\"","installer_path":"/r/temp_update/x.tar.gz"})");
}

TEST(UpdateRecords, StateFilePersistsWholeAndReadsAsStoredAbsentOrUnreadable) {
  vx_updater_test::ScratchDir tmp;
  // Neither folder exists yet. Loading must report this as absent and not as an error, and the
  // first persist has to create the whole path.
  const fs::path dir = tmp.path() / "root" / "temp_update";
  EXPECT_EQ(load_accepted_manifest_state(dir).outcome, LoadedAcceptedState::Outcome::Absent);
  const AcceptedManifestState first{"26.11.150", std::string(64, '1'), std::string(64, '2'), "release-key-2026-01"};
  const AcceptedManifestState second{"26.11.209", std::string(64, '3'), std::string(64, '4'), "release-key-2026-01"};
  ASSERT_TRUE(persist_accepted_manifest_state(dir, first));
  // Stores a second state over the first: the file must then hold the second alone, and the .part
  // file must be gone.
  ASSERT_TRUE(persist_accepted_manifest_state(dir, second));
  EXPECT_EQ(slurp(dir / kAcceptedStateFile),
            "{\"version\":\"26.11.209\",\"manifest_sha256\":\"" + std::string(64, '3') + "\",\"package_sha256\":\"" +
                std::string(64, '4') + "\",\"key_id\":\"release-key-2026-01\"}");
  EXPECT_FALSE(fs::exists(dir / "accepted-release-manifest.json.part"));
  auto loaded = load_accepted_manifest_state(dir);
  ASSERT_EQ(loaded.outcome, LoadedAcceptedState::Outcome::Stored);
  EXPECT_EQ(loaded.state, second);

  const std::string whole = slurp(dir / kAcceptedStateFile);
  auto outcome_of = [&](const std::string& text) {
    std::ofstream(dir / kAcceptedStateFile, std::ios::binary | std::ios::trunc) << text;
    return load_accepted_manifest_state(dir).outcome;
  };
  // Drops the closing brace and adds a fifth member. Extra members do not make a stored state
  // unreadable.
  EXPECT_EQ(outcome_of(whole.substr(0, whole.size() - 1) + ",\"fifth\":1}"), LoadedAcceptedState::Outcome::Stored);
  // An empty or cut file must not pass for absent: absent means that nothing was accepted so far,
  // while unreadable means that a record exists and its content is lost. The cases after it drop
  // key_id and give it a number.
  EXPECT_EQ(outcome_of(""), LoadedAcceptedState::Outcome::Unreadable);
  EXPECT_EQ(outcome_of(whole.substr(0, 40)), LoadedAcceptedState::Outcome::Unreadable);
  EXPECT_EQ(outcome_of(R"({"version":"1","manifest_sha256":"a","package_sha256":"b"})"),
            LoadedAcceptedState::Outcome::Unreadable);
  EXPECT_EQ(outcome_of(R"({"version":"1","manifest_sha256":"a","package_sha256":"b","key_id":5})"),
            LoadedAcceptedState::Outcome::Unreadable);
  // The file has to go first, since a directory cannot be created under a name that is taken.
  fs::remove(dir / kAcceptedStateFile);
  fs::create_directory(dir / kAcceptedStateFile);  // there, but not a readable file
  EXPECT_EQ(load_accepted_manifest_state(dir).outcome, LoadedAcceptedState::Outcome::Unreadable);
}

}  // namespace
