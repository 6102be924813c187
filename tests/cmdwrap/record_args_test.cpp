// Record arguments go through their own readers during decoding: object and array forms are both
// accepted, and a refusal is the reader's text inside the invalid-args text.
#include "commands/inputs.h"
#include "commands/table.h"
#include "fixture.h"

using namespace cmdtest;

namespace {

using RecordArgs = Bound;

TEST(RecordReaders, EveryTableRecordHasOne) { EXPECT_TRUE(commands::every_record_has_reader()); }

TEST_F(RecordArgs, ArrayAndObjectFormsWithExactRefusals) {
  struct Case {
    std::string cmd, args, expected;
  };
  const std::string na = "COMMAND_NOT_AVAILABLE|name=";
  const std::string pairing = "plugin:numeric-pairing|";
  // The window commands refuse a caller that is not the main window once their input is read.
  const std::string not_main = "MOBILE_AUTH_BINDING_FAILED|numeric pairing context mismatch";
  const std::vector<Case> cases = {
      // Array form reaches the body.
      {pairing + "close_window", R"({"input":["u","w","1"]})", not_main},
      {pairing + "status", R"({"input":["u"]})", not_main},
      {pairing + "approve", R"({"input":["u","w","1","op",null]})", not_main},
      // The input is read again from the text: a repeated key is refused, not taken last.
      {pairing + "status", R"({"input":{"expected_user_id":"u","expected_user_id":"u"}})",
       "invalid args `input` for command `status`: duplicate field `expected_user_id` at line 1 column 51"},
      {"delete_and_replace_with_shortcuts", R"({"operations":[[4,"/t"],{"file_id":5}]})",
       na + "delete_and_replace_with_shortcuts"},
      // Refusals carry the reader's own texts.
      {pairing + "close_window", R"({"input":["u","w"]})",
       "invalid args `input` for command `close_window`: invalid length 2, expected struct WindowRef with 3 elements"},
      {pairing + "status", R"({"input":[]})",
       "invalid args `input` for command `status`: invalid length 0, expected struct Subject with 1 element"},
      {pairing + "close_window", R"({"input":{"expected_user_id":"u","window_id":"w","authorization_revision":"1","label":"x"}})",
       "invalid args `input` for command `close_window`: unknown field `label`, expected one of `expected_user_id`, "
       "`window_id`, `authorization_revision`"},
      {pairing + "approve", R"({"input":{"expected_user_id":"u","window_id":"w","authorization_revision":"1"}})",
       "invalid args `input` for command `approve`: missing field `operation`"},
      {pairing + "open_window", R"({"input":"u"})",
       "invalid args `input` for command `open_window`: invalid type: string \"u\", expected struct Subject"},
      {"save_scan_exclusion_settings", R"({"input":[]})",
       "invalid args `input` for command `save_scan_exclusion_settings`: invalid length 0, expected struct "
       "SaveScanExclusionSettingsInput with 5 elements"},
      {"save_scan_exclusion_settings", R"({"input":[[true]]})",
       "invalid args `input` for command `save_scan_exclusion_settings`: invalid length 1, expected struct "
       "SaveScanFilterSwitches with 6 elements"},
      {"save_scan_exclusion_settings", R"({"input":7})",
       "invalid args `input` for command `save_scan_exclusion_settings`: invalid type: integer `7`, expected struct "
       "SaveScanExclusionSettingsInput"},
      {"delete_and_replace_with_shortcuts", R"({"operations":{"file_id":1}})",
       "invalid args `operations` for command `delete_and_replace_with_shortcuts`: invalid type: map, expected a "
       "sequence"},
      {"delete_and_replace_with_shortcuts", R"({"operations":[[]]})",
       "invalid args `operations` for command `delete_and_replace_with_shortcuts`: invalid length 0, expected struct "
       "ShortcutOp with 2 elements"},
      // A missing record key is the decoder's own text.
      {pairing + "status", "{}",
       "invalid args `input` for command `status`: command status missing required key input"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(shell->call(c.cmd, c.args)), c.expected) << c.cmd << " " << c.args;
  // Bound bodies answer the array form too.
  EXPECT_TRUE(answer(shell->call("log_file_event", R"({"payload":["/a",null,1,2,null,null,null,5,null,null,null,"{}"]})"))
                  .is_null());
  EXPECT_TRUE(answer(shell->call("save_scan_exclusion_settings", R"({"input":[[true,true,true,true,true,null],null,[],[],null]})"))
                  .contains("needsClean"));
}

}  // namespace
