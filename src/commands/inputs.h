// Input records that the front end sends to commands, read from an object (by key) or an array
// (by position). Unknown keys are skipped, except in the numeric-pairing records, which refuse them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "behavior_log/behavior_log.h"
#include "commands/dispatch.h"
#include "records/feedback.h"
#include "support/json.h"
#include "support/json_value.h"
#include "support/result.h"

namespace tessaro_lib::commands {

// ---- scanner settings and shortcuts ----
struct SaveScanFilterSwitches {
  bool ignore_hidden_dirs = false;
  bool ignore_removable_volumes = false;
  bool ignore_network_paths = false;
  bool ignore_hidden_files = false;
  bool ignore_system_files = false;
  std::optional<bool> respect_gitignore;
};
struct SaveScanExclusionAddRule {
  std::string pattern;
  std::string exclusion_type;
};
struct SaveScanExclusionRulePatch {
  std::int64_t id = 0;
  std::optional<bool> enabled;
};
struct SaveScanExclusionSettingsInput {
  SaveScanFilterSwitches switches;
  std::optional<std::vector<SaveScanExclusionRulePatch>> rules;
  std::vector<SaveScanExclusionAddRule> add_rules;
  std::vector<std::int64_t> remove_rule_ids;
  std::optional<std::vector<std::string>> reset_types;
};
struct ShortcutOp {
  std::int64_t file_id = 0;
  std::optional<std::string> target_path;
};

// ---- behaviour events ----
// The front end's records of behaviour events.
using EventPayload = behavior_log::FileEvent;
using KnowledgeEventPayload = behavior_log::KnowledgeEvent;

// ---- account ----
struct RegisterInput {
  std::string email;
  std::string password;
  std::string email_code;
  std::string server_base_url;
};
struct AuthEmailCodeRequest {
  std::string email;
  records::AuthCaptchaInput captcha;
  records::AuthHoneypotInput honeypot;
  std::string server_base_url;
};
struct PasswordResetRequest {
  std::string email;
  records::AuthCaptchaInput captcha;
  records::AuthHoneypotInput honeypot;
  std::string server_base_url;
};
struct PasswordResetConfirmInput {
  std::string email;
  std::string email_code;
  std::string new_password;
  std::string server_base_url;
};
struct AuthCaptchaRequest {
  std::string email;
  std::string purpose;
  std::optional<std::string> server_base_url;
};
struct AuthInput {
  std::string email;
  std::string password;
  records::AuthCaptchaInput captcha;
  records::AuthHoneypotInput honeypot;
  std::optional<std::string> server_base_url;
};

// ---- numeric-pairing window ----
struct Subject {
  std::string expected_user_id;
};
struct ActionRef {
  std::string expected_user_id;
  std::string window_id;
  std::string authorization_revision;
  std::string operation;
  std::optional<std::string> binding;
};
struct WindowRef {
  std::string expected_user_id;
  std::string window_id;
  std::string authorization_revision;
};

const support::json::RecordSpec<SaveScanFilterSwitches>& json_record(const SaveScanFilterSwitches*);
const support::json::RecordSpec<SaveScanExclusionAddRule>& json_record(const SaveScanExclusionAddRule*);
const support::json::RecordSpec<SaveScanExclusionRulePatch>& json_record(const SaveScanExclusionRulePatch*);
const support::json::RecordSpec<SaveScanExclusionSettingsInput>& json_record(const SaveScanExclusionSettingsInput*);
const support::json::RecordSpec<ShortcutOp>& json_record(const ShortcutOp*);
const support::json::RecordSpec<RegisterInput>& json_record(const RegisterInput*);
const support::json::RecordSpec<AuthEmailCodeRequest>& json_record(const AuthEmailCodeRequest*);
const support::json::RecordSpec<PasswordResetRequest>& json_record(const PasswordResetRequest*);
const support::json::RecordSpec<PasswordResetConfirmInput>& json_record(const PasswordResetConfirmInput*);
const support::json::RecordSpec<AuthCaptchaRequest>& json_record(const AuthCaptchaRequest*);
const support::json::RecordSpec<AuthInput>& json_record(const AuthInput*);
const support::json::RecordSpec<Subject>& json_record(const Subject*);
const support::json::RecordSpec<ActionRef>& json_record(const ActionRef*);
const support::json::RecordSpec<WindowRef>& json_record(const WindowRef*);

// Reads the argument `key` of a call as T; a refusal is the command's invalid-args text.
template <class T>
support::Result<T> read_input(const Call& call, std::string_view key) {
  auto r = support::json::read_value<T>(call.arg(key));
  if (!r.ok()) return call.invalid_args(key, r.error());
  return r;
}

// The argument `key` read again from the payload's text by the strict reader, so that a key
// given twice (which the tree form keeps only once) is refused.
template <class T>
support::Result<T> read_input_strict(const Call& call, std::string_view key) {
  const std::string& text = call.raw_body();
  auto root = support::json::parse_node(text);
  if (!root.ok()) return call.invalid_args(key, root.error());
  const support::json::Node* found = nullptr;
  for (std::size_t k = 0; k < root->keys.size(); ++k) {
    if (root->keys[k] != key) continue;
    if (found) return call.invalid_args(key, "duplicate field `" + std::string(key) + "`");
    found = &root->items[k];
  }
  if (!found) return call.invalid_args(key, "missing field `" + std::string(key) + "`");
  support::json::Ctx ctx(text);
  auto r = support::json::read_node<T>(ctx, *found);
  if (!r.ok()) return call.invalid_args(key, r.error());
  return r;
}

// Reads `value` with the reader of the record named `record` (a list of them when `array`), as
// argument decoding does; the error is the reader's own text. Null when no reader has that name.
std::optional<support::Status> read_record_arg(std::string_view record, const nlohmann::json& value, bool array);
// True when every record name of both command tables has a reader.
bool every_record_has_reader();

}  // namespace tessaro_lib::commands
