/*
 * Pins down the JSON forms of the scan records and the collecting of results from child jobs.
 * Statistics and results can be read from an object or from an array of values in field order,
 * while writing gives objects. Collecting builds on that reader: it takes the "result" out of each
 * payload and either returns them all or gives one error code. The scope records are checked only
 * as written text, where key order, key style and nulls all count.
 */
#include <gtest/gtest.h>

#include "records/scan.h"
#include "records/scan_scope.h"
#include "support/json_value.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

TEST(ScanRecords, StatsAndResultReadBothForms) {
  // The five values all differ, so two fields swapped in the array order would show up in the
  // comparison.
  auto s = json::read<rec::ScanStats>("[10, 2, 3, 5, 0]");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (rec::ScanStats{10, 2, 3, 5, 0}));

  // The first text leaves out "error" and carries an unknown key, the second gives "error" as null
  // and its statistics as an object. Both must come out as equal records.
  auto r1 = json::read<rec::ScanResult>(
      R"({"directory_id":4,"directory_path":"/d","success":true,"stats":[1,1,0,0,0],"extra":1})");
  auto r2 = json::read<rec::ScanResult>(
      R"({"directory_id":4,"directory_path":"/d","success":true,"error":null,)"
      R"("stats":{"total_files":1,"new_files":1,"modified_files":0,"unchanged_files":0,"errors":0}})");
  ASSERT_TRUE(r1.ok()) << r1.error();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(*r1, *r2);
  EXPECT_FALSE(r1->error.has_value());
  // Statistics read from an array are written back as an object, and an absent error is written as
  // null, not left out.
  EXPECT_EQ(json::write(*r1),
            R"({"directory_id":4,"directory_path":"/d","success":true,)"
            R"("stats":{"total_files":1,"new_files":1,"modified_files":0,"unchanged_files":0,"errors":0},"error":null})");

  struct C {
    const char* text;
    const char* error;
  };
  // The columns count from 1 and point at the last character read: the closing bracket of the
  // short array is column 10, and the last digit of 4294967296 is column 11. That number is one
  // more than a u32 can hold.
  const C cases[] = {
      {"[10,2,3,5]", "invalid length 4, expected struct ScanStats with 5 elements at line 1 column 10"},
      {"[4294967296,0,0,0,0]", "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"[-1,0,0,0,0]", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
      {R"("x")", "invalid type: string \"x\", expected struct ScanStats at line 1 column 3"},
  };
  for (const C& c : cases) {
    auto r = json::read<rec::ScanStats>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  auto no_stats = json::read<rec::ScanResult>(R"({"directory_id":1,"directory_path":"p","success":false})");
  ASSERT_FALSE(no_stats.ok());
  // Unlike "error", "stats" is required. Its absence is noticed at the closing brace, the 55th
  // character.
  EXPECT_EQ(no_stats.error(), "missing field `stats` at line 1 column 55");

  // Read out of an already parsed value: no position.
  auto v = json::read_value<rec::ScanResult>(nlohmann::json::parse(R"({"stats":"x"})"));
  ASSERT_FALSE(v.ok());
  // The ids and path are absent too, but the badly typed value is reported first, before missing
  // fields are looked for.
  EXPECT_EQ(v.error(), "invalid type: string \"x\", expected struct ScanStats");
}

TEST(ScanRecords, CollectChildResults) {
  const std::string ok1 =
      R"({"phase":"done","result":{"directory_id":9,"directory_path":"/b","success":true,"stats":[1,0,0,1,0]}})";
  // A result in array form: id, path, success, statistics, error. The two payloads mix both forms
  // in one call.
  const std::string ok2 =
      R"({"result":[3,"/a",false,[0,0,0,0,1],"SCAN_FAILED"]})";
  auto both = rec::collect_child_scan_results({ok1, ok2});
  ASSERT_TRUE(both.ok()) << both.error();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].directory_id, 9);  // the order given, not directory order
  EXPECT_EQ((*both)[1].error, std::optional<std::string>("SCAN_FAILED"));
  EXPECT_TRUE(rec::collect_child_scan_results({})->empty());

  struct C {
    std::vector<std::string> payloads;
    const char* code;
  };
  // The code tells how far a payload got: text that does not parse is PAYLOAD_CORRUPT, valid JSON
  // without a "result" key is RESULT_MISSING, and a "result" that cannot be read, null included,
  // is RESULT_CORRUPT. One bad payload fails the call even after a good one.
  const C cases[] = {
      {{ok1, "{}"}, "SCAN_JOB_RESULT_MISSING"},
      {{"[1,2]"}, "SCAN_JOB_RESULT_MISSING"},
      {{R"({"result":null})"}, "SCAN_JOB_RESULT_CORRUPT"},
      {{R"({"result":{"directory_id":1}})"}, "SCAN_JOB_RESULT_CORRUPT"},
      {{ok1, "{not json"}, "SCAN_JOB_PAYLOAD_CORRUPT"},
      {{"{} x"}, "SCAN_JOB_PAYLOAD_CORRUPT"},
  };
  for (const C& c : cases) {
    auto r = rec::collect_child_scan_results(c.payloads);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.code);
  }
}

TEST(ScanScopeRecords, WrittenForms) {
  EXPECT_EQ(json::write(rec::ScanFilterSwitches{}),
            R"({"respectGitignore":false,"ignoreHiddenDirs":false,"ignoreRemovableVolumes":false,)"
            R"("ignoreNetworkPaths":false,"ignoreHiddenFiles":false,"ignoreSystemFiles":false})");
  // A default decision allows the scan, and its unset fields are written as null, so a reader
  // finds the same keys each time.
  rec::ScanDecision d;
  EXPECT_EQ(json::write(d),
            R"({"allowed":true,"reasonCode":null,"reasonLabel":null,"source":null,"ruleId":null,"scope":null,)"
            R"("matchKind":null,"pattern":null,"readonly":null,"ruleFile":null,"ruleLine":null,"evaluationError":false})");
  d.allowed = false;
  d.rule_id = -3;
  d.readonly = true;
  d.rule_line = 12;
  const std::string w = json::write(d);
  EXPECT_NE(w.find(R"("ruleId":-3)"), std::string::npos);
  EXPECT_NE(w.find(R"("readonly":true,"ruleFile":null,"ruleLine":12)"), std::string::npos);

  // JSON has no NaN, so it is written as null and cannot be told apart from a missing score
  // afterwards.
  std::vector<rec::RecommendedDirectory> dirs = {{"/home/u/Documents", "xdg", "documents", 1.0, true},
                                                 {"/x", "s", "r", std::numeric_limits<double>::quiet_NaN(), false},
                                                 {"/y", "s", "r", std::nullopt, false}};
  EXPECT_EQ(json::write(dirs),
            R"([{"path":"/home/u/Documents","source":"xdg","reason":"documents","score":1.0,"selected":true},)"
            R"({"path":"/x","source":"s","reason":"r","score":null,"selected":false},)"
            R"({"path":"/y","source":"s","reason":"r","score":null,"selected":false}])");

  rec::ScanDirectoryWithDecision sd{{7, "/d", true, std::nullopt, "k1"}, {}};
  // Only the outer keys are tested here, as the nested decision is compared with its own written
  // form, which is fixed above.
  EXPECT_EQ(json::write(sd), R"({"id":7,"path":"/d","enabled":true,"last_scan_at":null,"dir_key":"k1","scan_decision":)" +
                                json::write(sd.scan_decision) + "}");

  rec::ScanExclusionRule rule;
  rule.id = 1;
  rule.pattern = "node_modules";
  // is_readonly and readonly are separate fields with separate keys: setting the first leaves the
  // second false in the text below.
  rule.is_readonly = true;
  EXPECT_EQ(json::write(rule),
            R"({"id":1,"pattern":"node_modules","exclusion_type":"","is_default":false,"is_readonly":true,)"
            R"("source":"","scope":"","match_kind":"","match_pattern":"","normalized_pattern":"","enabled":true,)"
            R"("readonly":false,"managed_key":null,"title":null,"description":null})");
}
