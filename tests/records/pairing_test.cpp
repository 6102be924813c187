#include "records/pairing.h"

#include <gtest/gtest.h>

#include "records/key_tables.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;
namespace sq = tessaro_lib::support::sqlite;

TEST(PairingRecords, PluginCommandsAndWindowRecords) {
  EXPECT_EQ(rec::numeric_pairing_command("open_window"), rec::NumericPairingCommand::OpenWindow);
  EXPECT_EQ(rec::numeric_pairing_command("Status"), std::nullopt);
  EXPECT_EQ(rec::numeric_pairing_command("open-window"), std::nullopt);
  EXPECT_EQ(json::write(rec::NumericWindowOperation{"op1", std::nullopt, std::nullopt}), R"({"id":"op1","binding":null,"sas":null})");
  EXPECT_EQ(json::write(rec::NumericWindowResult{"op1", "c1", true}), R"({"operation":"op1","commit_id":"c1","member_current":true})");
  EXPECT_EQ(json::write(std::vector<rec::ShortcutRegistrationStatus>{rec::ShortcutRegistrationStatus::Registered,
                                                                    rec::ShortcutRegistrationStatus::Error}),
            R"(["registered","error"])");
  using K = rec::AutostartEntryOwnership::Kind;
  EXPECT_EQ(rec::diag_text(rec::AutostartEntryOwnership{K::None, false, "", std::nullopt}), "None");
  EXPECT_EQ(rec::diag_text(rec::AutostartEntryOwnership{K::OwnedByCurrent, true, "\"C:\\v.exe\" --hidden", std::nullopt}),
            R"(OwnedByCurrent { enabled: true, command: "\"C:\\v.exe\" --hidden", restore_raw: None })");
  EXPECT_EQ(rec::diag_text(rec::AutostartEntryOwnership{K::OwnedByOther, false, "x", std::string("y")}),
            R"(OwnedByOther { enabled: false, command: "x", restore_raw: Some("y") })");
}

TEST(PairingRecords, KeyTablesAndSignatureCharacters) {
  EXPECT_EQ(rec::key_position(rec::kEventPayloadKeys, "interaction_count"), 12u);
  EXPECT_EQ(rec::key_position(rec::kEventPayloadKeys, "File_path"), std::nullopt);
  EXPECT_EQ(rec::key_position(rec::kKnowledgeEventPayloadKeys, "event_seq"), 8u);
  EXPECT_EQ(rec::key_position(rec::kReleaseManifestKeys, "releaseNotesUrl"), 12u);
  EXPECT_TRUE(rec::signature_chars_are_base64("ab+/09==\n"));
  EXPECT_TRUE(rec::signature_chars_are_base64(""));
  EXPECT_FALSE(rec::signature_chars_are_base64("ab-_"));
  EXPECT_FALSE(rec::signature_chars_are_base64("ab\n\n"));
}

TEST(PairingRecords, LoginWireTag) {
  struct C {
    const char* text;
    const char* result;
  };
  const C cases[] = {
      {R"({"auth":{},"state":"authenticated"})", "ok:0"},
      {R"({"state":"device_selection","operation":{}})", "ok:1"},
      {R"({"state":"Authenticated"})",
       "unknown variant `Authenticated`, expected `authenticated` or `device_selection` at line 1 column 24"},
      {R"({"state":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 10"},
      {R"({"auth":{}})", "missing field `state` at line 1 column 11"},
  };
  for (const C& c : cases) {
    auto node = json::parse_node(c.text);
    ASSERT_TRUE(node.ok());
    auto tag = rec::read_login_wire_tag(json::Ctx(c.text), *node);
    const std::string got = tag.ok() ? "ok:" + std::to_string(static_cast<int>(*tag)) : tag.error();
    EXPECT_EQ(got, c.result) << c.text;
  }
  EXPECT_EQ(rec::key_position(rec::kCheckpointKeys, "superseded"), 6u);
  EXPECT_EQ(rec::key_position(rec::kAuthResponseKeys, "device"), 4u);
}

TEST(PairingRecords, CommitRowRead) {
  auto conn = sq::Connection::open_memory();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->execute_batch(R"(
    CREATE TABLE mobile_numeric_commits (owner TEXT, operation TEXT, binding TEXT, commit_id TEXT NOT NULL,
      viewer_key_id TEXT, viewer_epoch INTEGER, desktop_key_id TEXT NOT NULL, desktop_epoch INTEGER,
      PRIMARY KEY (owner, operation));
    CREATE TABLE mobile_trusted_peers_v2 (owner TEXT, key_id TEXT, identity_epoch INTEGER);
    CREATE TABLE mobile_identities_v2 (owner TEXT PRIMARY KEY, identity_epoch INTEGER, public_key BLOB NOT NULL);
    INSERT INTO mobile_identities_v2 VALUES ('me', 3, x'0401020304');
    INSERT INTO mobile_numeric_commits VALUES ('me', 'op', 'b1', 'c1', 'vk', 2, 'dk', 3);
    INSERT INTO mobile_numeric_commits VALUES ('me', 'old', 'b1', 'c2', 'vk', 2, 'dk', 1);
    INSERT INTO mobile_trusted_peers_v2 VALUES ('me', 'vk', 5);
  )").ok());
  auto st = conn->prepare(rec::kNumericCommitRowSql);
  ASSERT_TRUE(st.ok()) << st.error();

  auto row = rec::read_commit_row(*st, {"me", "op", "b1"});
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row->commit_id, "c1");
  EXPECT_FALSE(row->viewer_trusted);  // trusted under another epoch
  EXPECT_EQ(row->desktop_key_id, "dk");
  EXPECT_EQ(row->public_key, (std::vector<std::uint8_t>{4, 1, 2, 3, 4}));

  ASSERT_TRUE(conn->execute("UPDATE mobile_trusted_peers_v2 SET identity_epoch=2").ok());
  EXPECT_TRUE(rec::read_commit_row(*st, {"me", "op", "b1"})->viewer_trusted);
  EXPECT_TRUE(rec::read_commit_row(*st, {"me", "op", "b2"}).error_info().is_no_rows());   // another binding
  EXPECT_TRUE(rec::read_commit_row(*st, {"me", "old", "b1"}).error_info().is_no_rows());  // identity replaced
  EXPECT_EQ(rec::read_commit_row(*st, {"me", "op"}).error_info().kind, sq::DbError::Kind::ParameterCount);

  ASSERT_TRUE(conn->execute("UPDATE mobile_identities_v2 SET public_key='text'").ok());
  auto bad = rec::read_commit_row(*st, {"me", "op", "b1"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_info().kind, sq::DbError::Kind::ColumnType);
  EXPECT_NE(bad.error().find("index: 3"), std::string::npos) << bad.error();
}
