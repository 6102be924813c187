#include "commands/account_cmds.h"

#include <nlohmann/json.hpp>

#include "auth/account.h"
#include "auth/diagnostics.h"
#include "auth/ids.h"
#include "commands/dispatch.h"
#include "commands/inputs.h"
#include "records/answers.h"
#include "support/json.h"

namespace tessaro_lib::commands::account_cmds {

namespace ad = auth_diagnostics;
using support::Result;

namespace {

Answer null_answer() { return Answer(nullptr); }

// Runs an operation in a foreground scope named after its command.
Result<Answer> in_scope(Call& c, const std::function<Result<Answer>()>& op) {
  return ad::run_in_task_scope<Answer>(c.name(), false, op);
}

nlohmann::json captcha_body(const records::AuthCaptchaInput& k) {
  // Floating point on the wire: 12 goes out as 12.0.
  return {{"token", k.token}, {"x", k.x}, {"y", k.y}, {"width", k.width}, {"height", k.height}};
}

// The request of the password reset and the registration e-mail code: captcha, device, e-mail,
// honeypot.
template <class In>
Result<Answer> post_captcha_protected(auth::Account& acc, const In& in, const std::string& path) {
  VX_TRY_ASSIGN(auto device, auth::device_descriptor());
  const nlohmann::json body = {{"captcha", captcha_body(in.captcha)},
                               {"device", nlohmann::json::parse(device)},
                               {"email", in.email},
                               {"honeypot", {{"name", in.honeypot.name}, {"value", in.honeypot.value}}}};
  VX_TRY_ASSIGN(auto data, auth::post_json(acc, auth::server_base_url(in.server_base_url), path, body.dump()));
  return written_answer(data);
}

Result<Answer> get_auth_session(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto s, auth::load_session(*acc));
  if (!s) return null_answer();
  return written_answer(support::json::write(*s));
}

Result<Answer> get_computer_name(Call&) {
  VX_TRY_ASSIGN(auto n, auth::computer_name());
  return written_answer(support::json::write(n));
}

Result<Answer> auth_logout(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  const bool local_only = c.opt<bool>("localOnly").value_or(false);
  return in_scope(c, [&]() -> Result<Answer> {
    VX_TRY(auth::logout_operation(*acc, local_only));
    return null_answer();
  });
}

Result<Answer> auth_refresh(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  return ad::run_in_task_scope<Answer>("session-refresh", true, [&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto s, auth::refresh_session_now(*acc));
    if (!s) return null_answer();
    return written_answer("{\"session\":" + support::json::write(*s) + "}");
  });
}

Result<Answer> confirm_password_reset(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<PasswordResetConfirmInput>(c, "input"));
  return in_scope(c, [&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto device, auth::device_descriptor());
    const nlohmann::json body = {{"device", nlohmann::json::parse(device)},
                                 {"email", in.email},
                                 {"email_code", in.email_code},
                                 {"new_password", in.new_password}};
    VX_TRY_ASSIGN(auto data, auth::post_json(*acc, auth::server_base_url(in.server_base_url),
                                             "/v1/auth/password-reset/confirm", body.dump()));
    return written_answer(data);
  });
}

Result<Answer> request_password_reset(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<PasswordResetRequest>(c, "input"));
  return in_scope(c, [&] { return post_captcha_protected(*acc, in, "/v1/auth/password-reset/request"); });
}

Result<Answer> request_register_email_code(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<AuthEmailCodeRequest>(c, "input"));
  return in_scope(c, [&] { return post_captcha_protected(*acc, in, "/v1/auth/email-code/request"); });
}

Result<Answer> get_auth_captcha(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<AuthCaptchaRequest>(c, "input"));
  return in_scope(c, [&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto device, auth::device_descriptor());
    const nlohmann::json body = {{"device", nlohmann::json::parse(device)}, {"email", in.email}, {"purpose", in.purpose}};
    const std::string base = auth::server_base_url(in.server_base_url);
    auth::ApiRequest r;
    r.method = "POST";
    r.url = base + "/v1/captcha/slide";
    r.diagnostic_path = "/v1/captcha/slide";
    r.json_body = body.dump();
    std::optional<records::AuthCaptchaChallenge> challenge;
    VX_TRY(auth::send_api_request(*acc, std::move(r), auth::Payload::Record, [&](std::string_view text) -> support::Status {
      VX_TRY_ASSIGN(auto ch, records::read_service_captcha_challenge(text));
      challenge = std::move(ch);
      return {};
    }));
    return written_answer(support::json::write(*challenge));
  });
}

}  // namespace

support::Status bind_account_commands() {
  VX_TRY(bind_sync("get_auth_session", get_auth_session));
  VX_TRY(bind_sync("get_computer_name", get_computer_name));
  VX_TRY(bind_async("auth_logout", auth_logout));
  VX_TRY(bind_async("auth_refresh", auth_refresh));
  VX_TRY(bind_async("confirm_password_reset", confirm_password_reset));
  VX_TRY(bind_async("request_password_reset", request_password_reset));
  VX_TRY(bind_async("request_register_email_code", request_register_email_code));
  VX_TRY(bind_async("get_auth_captcha", get_auth_captcha));
  return {};
}

}  // namespace tessaro_lib::commands::account_cmds
