// Argument decoding of the bound commands as the front end sees it: exact rejection texts, and
// names without a body answering the not-available code.
#include "fixture.h"

using namespace cmdtest;

namespace {

struct Case {
  const char* command;
  const char* args;
  const char* rejection;
};

using Decoding = Bound;

TEST_F(Decoding, RejectsMissingMistypedAndOutOfRangeArguments) {
  const Case cases[] = {
      // settings: missing key, wrong kind
      {"set_ui_setting", R"({"value":"x"})",
       "invalid args `key` for command `set_ui_setting`: command set_ui_setting missing required key key"},
      {"get_ui_setting", R"({"key":5})",
       "invalid args `key` for command `get_ui_setting`: invalid type: integer `5`, expected a string"},
      // exclusions: first failure only (missing before mistyped), integer kinds
      {"add_scan_exclusion", R"({"exclusionType":7})",
       "invalid args `pattern` for command `add_scan_exclusion`: command add_scan_exclusion missing required key pattern"},
      {"remove_scan_exclusion", R"({"id":"1"})",
       "invalid args `id` for command `remove_scan_exclusion`: invalid type: string \"1\", expected i64"},
      {"remove_scan_exclusion", R"({"id":1.0})",
       "invalid args `id` for command `remove_scan_exclusion`: invalid type: floating point `1.0`, expected i64"},
      {"reset_scan_exclusions", R"({"resetType":true})",
       "invalid args `resetType` for command `reset_scan_exclusions`: invalid type: boolean `true`, expected a string"},
      // processing: unsigned page, selector names and forms
      {"get_processing_scan_retries", R"({"page":-1,"pageSize":10})",
       "invalid args `page` for command `get_processing_scan_retries`: invalid value: integer `-1`, expected u32"},
      {"get_processing_directories", R"({"outcome":"complete"})",
       "invalid args `outcome` for command `get_processing_directories`: unknown variant `complete`, expected one of "
       "`partial`, `failed`"},
      {"get_processing_files", R"({"stage":"OCR","outcome":"failed","page":1,"pageSize":10})",
       "invalid args `stage` for command `get_processing_files`: unknown variant `OCR`, expected one of `text`, "
       "`ocr`, `search`"},
      {"get_processing_files", R"({"stage":{"ocr":1},"outcome":"failed","page":1,"pageSize":10})",
       "invalid args `stage` for command `get_processing_files`: invalid type: 1, expected unit variant"},
      {"get_processing_files", R"({"stage":"ocr","outcome":"failed","page":2147483648,"pageSize":10})",
       "invalid args `page` for command `get_processing_files`: invalid value: integer `2147483648`, expected i32"},
      // a body that is not an object, or not JSON at all, fails at the first key
      {"get_ui_setting", R"(["key"])",
       "invalid args `key` for command `get_ui_setting`: the arguments are not a JSON object"},
      {"get_ui_setting", R"({"key":"\ud800"})",
       "invalid args `key` for command `get_ui_setting`: the arguments are not valid JSON"},
      // a required string given as null is a mistyped value, not a missing one
      {"get_directory_drilldown_stats", R"({"parentPath":null})",
       "invalid args `parentPath` for command `get_directory_drilldown_stats`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(shell->call(c.command, c.args)), c.rejection) << c.command << " " << c.args;
}

TEST_F(Decoding, BytesPayloadIsRejectedWhereKeysAreNeededAndIgnoredWithoutParameters) {
  EXPECT_EQ(rejection(shell->call_bytes("get_ui_setting", "\x01\x02")),
            "invalid args `key` for command `get_ui_setting`: command get_ui_setting expected a value for key key but "
            "the IPC call used a bytes payload");
  EXPECT_TRUE(answer(shell->call_bytes("get_config", "\x01\x02")).is_object());
}

TEST_F(Decoding, ExtraKeysAreIgnored) {
  EXPECT_EQ(answer(shell->call("get_ui_setting", R"({"key":"never_stored","surplus":[1,2]})")), json(""));
}

TEST_F(Decoding, CommandsWithoutABodyAnswerNotAvailableAfterDecoding) {
  // Without its process service the hand-over never looks at the path, let alone runs it.
  EXPECT_EQ(rejection(shell->call("execute_update", R"({"installerPath":"/tmp/evil.sh"})")),
            "COMMAND_NOT_AVAILABLE|name=execute_update");
  EXPECT_EQ(rejection(shell->call("execute_update", "{}")),
            "invalid args `installerPath` for command `execute_update`: command execute_update missing required key "
            "installerPath");
  EXPECT_EQ(rejection(shell->call("force_scan_recent", "{}")), "COMMAND_NOT_AVAILABLE|name=force_scan_recent");
}

TEST_F(Decoding, RetryOfAJobThatIsNoPendingRetryIsRefused) {
  // The processing view sees the one code; the reason is logged.
  EXPECT_EQ(rejection(shell->call("retry_processing_scan_scope", R"({"jobId":1})")), "PROCESSING_STATUS_UNAVAILABLE");
  EXPECT_EQ(rejection(shell->call("retry_processing_scan_scope", R"({"jobId":"x"})")).rfind("invalid args `jobId`", 0),
            0u);
}

}  // namespace
