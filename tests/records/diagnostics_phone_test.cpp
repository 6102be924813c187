#include <gtest/gtest.h>

#include "records/diagnostics.h"
#include "records/phone.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

TEST(DiagnosticsRecords, IncidentEventOmissionsAndForms) {
  rec::IncidentEvent e;
  e.id = "e1";
  e.at_ms = 5;
  e.domain = "scan";
  e.operation = "walk";
  e.severity = "error";
  e.code = "IO";
  e.message_redacted = "m";
  e.context_redacted.text = R"({"path":{"kind":"path"}})";
  const std::string ten = json::write(e);
  EXPECT_EQ(ten,
            R"({"id":"e1","at_ms":5,"domain":"scan","operation":"walk","severity":"error","code":"IO",)"
            R"("message_redacted":"m","context_redacted":{"path":{"kind":"path"}},"phase":null,"truncated":false})");
  e.policy_family = "io";
  e.consecutive_count = 3;
  const std::string twelve = json::write(e);
  EXPECT_NE(twelve.find(R"("phase":null,"policy_family":"io","consecutive_count":3,"truncated":false})"), std::string::npos);
  // The pretty form reads back to the same record.
  auto back = json::read<rec::IncidentEvent>(json::write_pretty(e));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(json::write(*back), twelve);
  auto without = json::read<rec::IncidentEvent>(ten);
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_FALSE(without->policy_family.has_value());
}

TEST(DiagnosticsRecords, SortedAndPrettyForms) {
  rec::RedactedPath p;
  p.category = "managed_path";
  p.depth = 3;
  p.root_hash = "r";
  p.parent_hash = "pa";
  p.path_hash = "pp";
  EXPECT_EQ(json::write_sorted(p),
            R"({"category":"managed_path","depth":3,"drive":null,"ext":null,"kind":"path","parent_hash":"pa",)"
            R"("path_hash":"pp","platform":"windows","root_hash":"r"})");
  EXPECT_EQ(json::write_sorted(rec::LogRetentionPolicy{}),
            R"({"bundle_tail_max_bytes":2097152,"retention_days":14,"single_file_max_bytes":10485760,"total_logs_max_bytes":104857600})");
  EXPECT_EQ(json::write_sorted(rec::BundleRetentionPolicy{}), R"({"max_bundles":10,"retention_days":30})");

  rec::DiagnosticsCollectionManifest m{1, 1700000000, {}};
  EXPECT_EQ(rec::write_manifest_json(m), "{\n  \"schema_version\": 1,\n  \"created_at\": 1700000000,\n  \"items\": []\n}");
  m.items.push_back({"logs", "app.log", 10, "included", "OK"});
  EXPECT_EQ(rec::write_manifest_json(m),
            "{\n  \"schema_version\": 1,\n  \"created_at\": 1700000000,\n  \"items\": [\n    {\n      \"category\": \"logs\",\n"
            "      \"name\": \"app.log\",\n      \"original_bytes\": 10,\n      \"status\": \"included\",\n"
            "      \"reason_code\": \"OK\"\n    }\n  ]\n}");
}

TEST(PhoneRecords, MessagesItemsAndLabels) {
  rec::TextReadPage page{"q1", "q1:0", 0, 5, 9, "v2", "héllo"};
  EXPECT_EQ(rec::write_text_page_message(page),
            R"({"data":{"next_offset":5,"offset":0,"request_id":"q1","result_id":"q1:0","text":"héllo",)"
            R"("total_bytes":9,"version":"v2"},"type":"text"})");
  EXPECT_EQ(rec::write_download_offer_message({"t1", "报告.pdf", 10, "application/pdf"}),
            R"({"display_filename":"报告.pdf","mime_type":"application/pdf","size":10,"transfer_id":"t1","type":"download_accepted"})");

  EXPECT_EQ(rec::mobile_result_id("abc", 1, 0), "abc:0");
  EXPECT_EQ(rec::mobile_result_id("abc", 3, 0), "abc:40");
  EXPECT_EQ(rec::mobile_result_id("r7", 2, 2), "r7:22");
  EXPECT_EQ(rec::granted_directory_label(1, "/home/u/Docs"), "1 · Docs");
  EXPECT_EQ(rec::granted_directory_label(2, "/srv/a\\b//"), "2 · a\\b");  // a backslash is a name character
  EXPECT_EQ(rec::granted_directory_label(3, "/"), "3");
  EXPECT_EQ(rec::granted_directory_label(4, "/mnt/C:"), "4");  // a drive-like name stands alone
  EXPECT_EQ(rec::granted_directory_label(4, "/"), "4");

  rec::MobileSearchResultItem item;
  item.result_id = "abc:0";
  item.download_error = "DOWNLOAD_TOO_LARGE";
  EXPECT_EQ(json::write(item),
            R"({"result_id":"abc:0","filename":"","file_type":"","size":0,"modified_at":0,"directory":"",)"
            R"("relative_path":"","snippet":null,"download_ref":null,"download_error":"DOWNLOAD_TOO_LARGE"})");
}
