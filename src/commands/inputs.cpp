#include "commands/inputs.h"

#include <functional>
#include <map>

#include "commands/table.h"

namespace tessaro_lib::commands {
namespace json = support::json;

const json::RecordSpec<SaveScanFilterSwitches>& json_record(const SaveScanFilterSwitches*) {
  using S = SaveScanFilterSwitches;
  static const auto spec = json::record<S>("SaveScanFilterSwitches")
                               .req("ignoreHiddenDirs", &S::ignore_hidden_dirs)
                               .req("ignoreRemovableVolumes", &S::ignore_removable_volumes)
                               .req("ignoreNetworkPaths", &S::ignore_network_paths)
                               .req("ignoreHiddenFiles", &S::ignore_hidden_files)
                               .req("ignoreSystemFiles", &S::ignore_system_files)
                               .req("respectGitignore", &S::respect_gitignore)
                               .build();
  return spec;
}

const json::RecordSpec<SaveScanExclusionAddRule>& json_record(const SaveScanExclusionAddRule*) {
  using S = SaveScanExclusionAddRule;
  static const auto spec = json::record<S>("SaveScanExclusionAddRule")
                               .req("pattern", &S::pattern)
                               .req("exclusionType", &S::exclusion_type)
                               .build();
  return spec;
}

const json::RecordSpec<SaveScanExclusionRulePatch>& json_record(const SaveScanExclusionRulePatch*) {
  using S = SaveScanExclusionRulePatch;
  static const auto spec =
      json::record<S>("SaveScanExclusionRulePatch").req("id", &S::id).req("enabled", &S::enabled).build();
  return spec;
}

const json::RecordSpec<SaveScanExclusionSettingsInput>& json_record(const SaveScanExclusionSettingsInput*) {
  using S = SaveScanExclusionSettingsInput;
  static const auto spec = json::record<S>("SaveScanExclusionSettingsInput")
                               .req("switches", &S::switches)
                               .req("rules", &S::rules)
                               .opt("addRules", &S::add_rules)
                               .opt("removeRuleIds", &S::remove_rule_ids)
                               .req("resetTypes", &S::reset_types)
                               .build();
  return spec;
}

const json::RecordSpec<ShortcutOp>& json_record(const ShortcutOp*) {
  static const auto spec = json::record<ShortcutOp>("ShortcutOp")
                               .req("file_id", &ShortcutOp::file_id)
                               .req("target_path", &ShortcutOp::target_path)
                               .build();
  return spec;
}

const json::RecordSpec<RegisterInput>& json_record(const RegisterInput*) {
  using S = RegisterInput;
  static const auto spec = json::record<S>("RegisterInput")
                               .req("email", &S::email)
                               .req("password", &S::password)
                               .req("emailCode", &S::email_code)
                               .opt("serverBaseUrl", &S::server_base_url)
                               .build();
  return spec;
}

namespace {
template <class S>
json::RecordSpec<S> email_code_shape(const char* name) {
  return json::record<S>(name)
      .req("email", &S::email)
      .req("captcha", &S::captcha)
      .req("honeypot", &S::honeypot)
      .opt("serverBaseUrl", &S::server_base_url)
      .build();
}
}  // namespace

const json::RecordSpec<AuthEmailCodeRequest>& json_record(const AuthEmailCodeRequest*) {
  static const auto spec = email_code_shape<AuthEmailCodeRequest>("AuthEmailCodeRequest");
  return spec;
}

const json::RecordSpec<PasswordResetRequest>& json_record(const PasswordResetRequest*) {
  static const auto spec = email_code_shape<PasswordResetRequest>("PasswordResetRequest");
  return spec;
}

const json::RecordSpec<PasswordResetConfirmInput>& json_record(const PasswordResetConfirmInput*) {
  using S = PasswordResetConfirmInput;
  static const auto spec = json::record<S>("PasswordResetConfirmInput")
                               .req("email", &S::email)
                               .req("emailCode", &S::email_code)
                               .req("newPassword", &S::new_password)
                               .opt("serverBaseUrl", &S::server_base_url)
                               .build();
  return spec;
}

const json::RecordSpec<AuthCaptchaRequest>& json_record(const AuthCaptchaRequest*) {
  using S = AuthCaptchaRequest;
  static const auto spec = json::record<S>("AuthCaptchaRequest")
                               .req("email", &S::email)
                               .req("purpose", &S::purpose)
                               .req("server_base_url", &S::server_base_url)
                               .build();
  return spec;
}

const json::RecordSpec<AuthInput>& json_record(const AuthInput*) {
  using S = AuthInput;
  static const auto spec = json::record<S>("AuthInput")
                               .req("email", &S::email)
                               .req("password", &S::password)
                               .req("captcha", &S::captcha)
                               .req("honeypot", &S::honeypot)
                               .req("server_base_url", &S::server_base_url)
                               .build();
  return spec;
}

const json::RecordSpec<Subject>& json_record(const Subject*) {
  static const auto spec =
      json::record<Subject>("Subject").req("expected_user_id", &Subject::expected_user_id).deny_unknown().build();
  return spec;
}

const json::RecordSpec<ActionRef>& json_record(const ActionRef*) {
  using S = ActionRef;
  static const auto spec = json::record<S>("ActionRef")
                               .req("expected_user_id", &S::expected_user_id)
                               .req("window_id", &S::window_id)
                               .req("authorization_revision", &S::authorization_revision)
                               .req("operation", &S::operation)
                               .req("binding", &S::binding)
                               .deny_unknown()
                               .build();
  return spec;
}

const json::RecordSpec<WindowRef>& json_record(const WindowRef*) {
  using S = WindowRef;
  static const auto spec = json::record<S>("WindowRef")
                               .req("expected_user_id", &S::expected_user_id)
                               .req("window_id", &S::window_id)
                               .req("authorization_revision", &S::authorization_revision)
                               .deny_unknown()
                               .build();
  return spec;
}

namespace {

using Reader = std::function<support::Status(const nlohmann::json& value, bool array)>;

template <class T>
Reader reader() {
  return [](const nlohmann::json& value, bool array) -> support::Status {
    if (array) {
      if (auto r = json::read_value<std::vector<T>>(value); !r.ok()) return std::move(r).take_error();
    } else if (auto r = json::read_value<T>(value); !r.ok()) {
      return std::move(r).take_error();
    }
    return {};
  };
}

const std::map<std::string, Reader, std::less<>>& readers() {
  static const std::map<std::string, Reader, std::less<>> m = {
      {"SaveScanExclusionSettingsInput", reader<SaveScanExclusionSettingsInput>()},
      {"ShortcutOp", reader<ShortcutOp>()},
      {"EventPayload", reader<EventPayload>()},
      {"KnowledgeEventPayload", reader<KnowledgeEventPayload>()},
      {"RegisterInput", reader<RegisterInput>()},
      {"AuthEmailCodeRequest", reader<AuthEmailCodeRequest>()},
      {"PasswordResetRequest", reader<PasswordResetRequest>()},
      {"PasswordResetConfirmInput", reader<PasswordResetConfirmInput>()},
      {"AuthCaptchaRequest", reader<AuthCaptchaRequest>()},
      {"AuthInput", reader<AuthInput>()},
      {"FeedbackSubmitInput", reader<records::FeedbackSubmitInput>()},
      {"Subject", reader<Subject>()},
      {"ActionRef", reader<ActionRef>()},
      {"WindowRef", reader<WindowRef>()},
  };
  return m;
}

}  // namespace

std::optional<support::Status> read_record_arg(std::string_view record, const nlohmann::json& value, bool array) {
  auto it = readers().find(record);
  if (it == readers().end()) return std::nullopt;
  return it->second(value, array);
}

bool every_record_has_reader() {
  for (const auto* table : {&command_table(), &numeric_pairing_table()})
    for (const CommandSpec& spec : *table)
      for (const Param& p : spec.params)
        if (p.kind == ArgKind::Record && !readers().count(p.record)) return false;
  return true;
}

}  // namespace tessaro_lib::commands
