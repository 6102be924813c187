// Readers of the front end's input records: object and array forms, defaults, strictness, and
// the refusal a command answers for a malformed record.
#include "commands/inputs.h"

#include "fixture.h"

using namespace cmdtest;
using namespace tessaro_lib::commands;
namespace sj = tessaro_lib::support::json;

namespace {

template <class T>
std::string refusal(std::string_view text) {
  auto r = sj::read<T>(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : std::string(r.error());
}

struct Refused {
  std::string text;
  const char* needle;
};

void expect_refusals(const std::vector<Refused>& cases, std::string (*read)(std::string_view)) {
  for (const auto& c : cases) {
    std::string e = read(c.text);
    EXPECT_NE(e.find(c.needle), std::string::npos) << c.text << " -> " << e;
  }
}

TEST(InputRecords, ScanSettingsReadWithDefaultsAndRefuseBadShapes) {
  auto only = sj::read<SaveScanExclusionSettingsInput>(
      R"({"switches":{"ignoreHiddenDirs":true,"ignoreRemovableVolumes":false,"ignoreNetworkPaths":false,)"
      R"("ignoreHiddenFiles":true,"ignoreSystemFiles":true,"extra":1}})");
  ASSERT_TRUE(only.ok()) << only.error();
  EXPECT_FALSE(only->rules.has_value());
  EXPECT_TRUE(only->add_rules.empty());
  EXPECT_TRUE(only->remove_rule_ids.empty());
  EXPECT_FALSE(only->reset_types.has_value());
  EXPECT_FALSE(only->switches.respect_gitignore.has_value());
  EXPECT_TRUE(only->switches.ignore_hidden_dirs);

  auto arr = sj::read<SaveScanExclusionSettingsInput>(
      R"([[true,true,true,true,true,false],[{"id":4,"enabled":null}],[["*.tmp","ext"]],[9],["dir"]])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  ASSERT_EQ(arr->rules->size(), 1u);
  EXPECT_FALSE((*arr->rules)[0].enabled.has_value());
  EXPECT_EQ(arr->add_rules[0].exclusion_type, "ext");
  EXPECT_EQ(arr->remove_rule_ids, std::vector<std::int64_t>{9});
  EXPECT_EQ(arr->switches.respect_gitignore, false);

  expect_refusals({{R"({"ignoreHiddenDirs":true,"ignoreRemovableVolumes":true,"ignoreNetworkPaths":true,)"
                    R"("ignoreHiddenFiles":true})", "ignoreSystemFiles"},
                   {"[true,true,true]", "struct SaveScanFilterSwitches with 6 elements"},
                   {R"("x")", "struct SaveScanFilterSwitches"}},
                  [](std::string_view t) { return refusal<SaveScanFilterSwitches>(t); });

  auto op = sj::read<std::vector<ShortcutOp>>(R"([{"file_id":3},[4,"/t"]])");
  ASSERT_TRUE(op.ok()) << op.error();
  EXPECT_FALSE((*op)[0].target_path.has_value());
  EXPECT_EQ((*op)[1].target_path, "/t");
}

TEST(InputRecords, BehaviourEventsApplyDefaultsOnlyWhenAbsent) {
  auto e = sj::read<EventPayload>(R"({"file_path":"/a","event_kind":3,"timestamp":9,"source":"x"})");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->interaction_count, 1u);
  EXPECT_FALSE(e->session_id.has_value());
  auto zero = sj::read<EventPayload>(R"({"file_path":"/a","event_kind":3,"timestamp":9,"interaction_count":0})");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->interaction_count, 0u);
  auto twelve = sj::read<EventPayload>(R"(["/a",null,1,2,null,null,null,5,null,null,null,"{}"])");
  ASSERT_TRUE(twelve.ok()) << twelve.error();
  EXPECT_EQ(twelve->interaction_count, 1u);
  EXPECT_EQ(twelve->extra_json, "{}");

  auto k = sj::read<KnowledgeEventPayload>(R"([7,2,3,null,null,null,null])");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->interaction_count, 1u);
  EXPECT_EQ(k->event_seq, 0u);

  expect_refusals({{R"({"file_path":"/a","event_kind":70000,"timestamp":9})", "70000"},
                   {R"({"file_path":"/a","event_kind":1,"timestamp":1.5})", "1.5"},
                   {R"({"event_kind":1,"timestamp":1})", "file_path"},
                   {R"(["/a",null,1])", "struct EventPayload with 13 elements"},
                   {"17", "struct EventPayload"}},
                  [](std::string_view t) { return refusal<EventPayload>(t); });
  EXPECT_NE(refusal<KnowledgeEventPayload>("[1,2]").find("struct KnowledgeEventPayload with 9 elements"),
            std::string::npos);
}

TEST(InputRecords, AccountInputsKeepTheirKeyStyles) {
  auto reg = sj::read<RegisterInput>(R"({"email":"a@b","password":"p","emailCode":"1"})");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->server_base_url, "");
  auto auth = sj::read<AuthInput>(
      R"({"email":"a","password":"p","captcha":{"token":"t","x":1,"y":2,"width":3,"height":4},)"
      R"("honeypot":["n","v"],"serverBaseUrl":"https://ignored"})");
  ASSERT_TRUE(auth.ok()) << auth.error();
  EXPECT_FALSE(auth->server_base_url.has_value());
  EXPECT_EQ(auth->honeypot.value, "v");

  expect_refusals({{R"({"email":"a@b","password":"p","emailCode":"1","serverBaseUrl":null})", "null"},
                   {R"(["a","p"])", "struct RegisterInput with 4 elements"}},
                  [](std::string_view t) { return refusal<RegisterInput>(t); });
  EXPECT_NE(refusal<AuthEmailCodeRequest>(R"({"email":"a","honeypot":{"name":"n","value":""}})").find("captcha"),
            std::string::npos);
  EXPECT_NE(refusal<PasswordResetRequest>("[]").find("struct PasswordResetRequest with 4 elements"), std::string::npos);
}

TEST(InputRecords, PairingRecordsAreStrict) {
  std::string e = refusal<WindowRef>(R"({"expected_user_id":"u","window_id":"w","authorization_revision":"1","label":"x"})");
  EXPECT_NE(e.find("label"), std::string::npos) << e;
  EXPECT_NE(e.find("expected_user_id"), std::string::npos) << e;
  EXPECT_NE(e.find("authorization_revision"), std::string::npos) << e;

  auto a = sj::read<ActionRef>(R"({"expected_user_id":"u","window_id":"w","authorization_revision":"1","operation":"o","binding":null})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_FALSE(a->binding.has_value());
  EXPECT_NE(refusal<ActionRef>(R"({"expected_user_id":"u","window_id":"w","authorization_revision":"1"})").find("operation"),
            std::string::npos);
  EXPECT_TRUE(sj::read<Subject>(R"(["u"])").ok());
  EXPECT_NE(refusal<Subject>("[]").find("struct Subject with 1 element"), std::string::npos);
  EXPECT_NE(refusal<WindowRef>(R"({"expected_user_id":"u","window_id":5,"authorization_revision":"1"})").find("5"),
            std::string::npos);
}

using RecordCommands = Bound;

TEST_F(RecordCommands, MalformedRecordsAreInvalidArgsAndGoodOnesReachTheBody) {
  std::string r = rejection(shell->call("log_file_event", R"({"payload":{"event_kind":1,"timestamp":2}})"));
  EXPECT_EQ(r.rfind("invalid args `payload` for command `log_file_event`: ", 0), 0u) << r;
  EXPECT_NE(r.find("file_path"), std::string::npos) << r;
  EXPECT_TRUE(answer(shell->call("log_file_event", R"({"payload":{"file_path":"/a","event_kind":1,"timestamp":2}})")).is_null());

  r = rejection(shell->call("delete_and_replace_with_shortcuts", R"({"operations":[{"file_id":1},{"target_path":"/x"}]})"));
  EXPECT_EQ(r.rfind("invalid args `operations` for command `delete_and_replace_with_shortcuts`: ", 0), 0u) << r;

  r = rejection(shell->call("plugin:numeric-pairing|close_window",
                            R"({"input":{"expected_user_id":"u","window_id":"w","authorization_revision":"1","x":1}})"));
  EXPECT_EQ(r.rfind("invalid args `input` for command `close_window`: ", 0), 0u) << r;
}

}  // namespace
