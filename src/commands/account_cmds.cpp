/*
 * Answers the account commands by passing their arguments to the auth module and returning its
 * results as JSON. A typical handler fetches the Account service, reads its input, and only then
 * runs the operation inside a diagnostics scope, so a bad argument ends the command before the
 * scope opens. Errors leave through the VX_TRY macros unchanged. The handlers keep no state of
 * their own; what lasts between calls lies behind auth. bind_account_commands has to run before
 * any of these commands can be called.
 */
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

// The answer when there is nothing to return, such as no saved session or a finished sign-out.
Answer null_answer() { return Answer(nullptr); }

// Runs an operation in a foreground scope named after its command.
Result<Answer> in_scope(Call& c, const std::function<Result<Answer>()>& op) {
  // The operations given here capture locals of their handlers by reference, so op has to finish
  // before this returns.
  return ad::run_in_task_scope<Answer>(c.name(), false, op);
}

// The request of the password reset and the registration e-mail code: captcha, device, e-mail,
// honeypot.
template <class In>
Result<Answer> post_captcha_protected(auth::Account& acc, const In& in, const std::string& path) {
  // In may be any record with email, captcha, honeypot and server_base_url. The body is built
  // first, so nothing is sent when that fails.
  VX_TRY_ASSIGN(auto body, auth::captcha_protected_body(in.email, in.captcha, in.honeypot));
  VX_TRY_ASSIGN(auto data, auth::post_json(acc, auth::server_base_url(in.server_base_url), path, body));
  return written_answer(data);
}

// The session is already JSON text, so it is joined in as it stands; writing it again would make
// it a quoted string. Sign-in, registration and refresh answer in this wrapped form,
// get_auth_session with the bare session.
Answer sign_in_result(const auth::AuthSession& s) { return written_answer("{\"session\":" + support::json::write(s) + "}"); }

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
  // A missing argument counts as false, so a sign-out limited to this computer has to be asked
  // for.
  const bool local_only = c.opt<bool>("localOnly").value_or(false);
  return in_scope(c, [&]() -> Result<Answer> {
    VX_TRY(auth::logout_operation(*acc, local_only));
    return null_answer();
  });
}

// Uses its own scope name and passes true where in_scope passes false, so in_scope cannot serve
// here. Without a session the answer is null rather than an error.
Result<Answer> auth_refresh(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  return ad::run_in_task_scope<Answer>("session-refresh", true, [&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto s, auth::refresh_session_now(*acc));
    if (!s) return null_answer();
    return sign_in_result(*s);
  });
}

Result<Answer> confirm_password_reset(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<PasswordResetConfirmInput>(c, "input"));
  return in_scope(c, [&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto device, auth::device_descriptor());
    // The descriptor is JSON text and is parsed so that the server receives a nested object; put
    // in unparsed, it would arrive as one quoted string.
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

// Differs from the password reset request only in the input record and the server path.
Result<Answer> request_register_email_code(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<AuthEmailCodeRequest>(c, "input"));
  return in_scope(c, [&] { return post_captcha_protected(*acc, in, "/v1/auth/email-code/request"); });
}

// Builds the request itself instead of calling post_json, because the reply has to be read into a
// typed challenge and written out again, not handed on as received.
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
    // The path alone, without the server base that url carries.
    r.diagnostic_path = "/v1/captcha/slide";
    r.json_body = body.dump();
    // Filled by the callback below and read after the send. The dereference at the end relies on
    // send_api_request reporting success only once the callback has run; a failed read of the
    // challenge is returned from the callback as an error.
    std::optional<records::AuthCaptchaChallenge> challenge;
    VX_TRY(auth::send_api_request(*acc, std::move(r), auth::Payload::Record, [&](std::string_view text) -> support::Status {
      VX_TRY_ASSIGN(auto ch, records::read_service_captcha_challenge(text));
      challenge = std::move(ch);
      return {};
    }));
    return written_answer(support::json::write(*challenge));
  });
}

Result<Answer> auth_login(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<AuthInput>(c, "input"));
  return in_scope(c, [&]() -> Result<Answer> {
    // The fields are filled by position: e-mail, password, captcha, honeypot, server. Swapping two
    // strings would still compile, so the order must follow the parameter record.
    VX_TRY_ASSIGN(auto s, auth::login_operation(*acc, {in.email, in.password, in.captcha, in.honeypot, in.server_base_url}));
    return sign_in_result(s);
  });
}

Result<Answer> auth_register(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<RegisterInput>(c, "input"));
  return in_scope(c, [&]() -> Result<Answer> {
    // Also filled by position, with the e-mailed code where the sign-in has captcha and honeypot.
    VX_TRY_ASSIGN(auto s, auth::register_operation(*acc, {in.email, in.password, in.email_code, in.server_base_url}));
    return sign_in_result(s);
  });
}

Result<Answer> list_account_devices(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  return in_scope(c, [&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto list, auth::account_devices(*acc, std::nullopt));
    return written_answer(list);
  });
}

Result<Answer> remove_account_device(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  const std::string id = c.get_string("deviceId");
  return in_scope(c, [&]() -> Result<Answer> {
    // The same call as in list_account_devices, with an id in place of nullopt; either way its
    // text is returned unchanged.
    VX_TRY_ASSIGN(auto list, auth::account_devices(*acc, id));
    return written_answer(list);
  });
}

Result<Answer> set_computer_name(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  // An absent name goes on as an empty optional, which the operation can tell from an empty
  // string.
  const auto name = c.opt<std::string>("name");
  const std::string expected = c.get_string("expectedUserId");
  return in_scope(c, [&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto n, auth::set_computer_name(*acc, name, expected));
    return written_answer(support::json::write(n));
  });
}

// Takes the same input as auth_login but returns the operation's own text without the session
// wrapper, since the outcome need not be a finished sign-in.
Result<Answer> auth_prepare_login(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto in, read_input<AuthInput>(c, "input"));
  return in_scope(c, [&]() -> Result<Answer> {
    VX_TRY_ASSIGN(auto out, auth::prepare_login(*acc, {in.email, in.password, in.captcha, in.honeypot, in.server_base_url}));
    return written_answer(out);
  });
}

// The steps of a pending device login: "status", "continue" or "cancel".
Body device_login_step(std::string action) {
  // The action is captured by value because the body is kept by the command table long after this
  // function has returned.
  return [action](Call& c) -> Result<Answer> {
    VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
    const std::string id = c.get_string("operationId");
    // Stays empty when the argument is missing, so the same body serves the steps that select no
    // devices.
    std::vector<std::string> selected;
    if (c.has("selectedDeviceIds"))
      for (const auto& v : c.arg("selectedDeviceIds")) selected.push_back(v.get<std::string>());
    return in_scope(c, [&]() -> Result<Answer> {
      VX_TRY_ASSIGN(auto out, auth::device_login_action(*acc, action, id, selected));
      // The operation reports "nothing" as the text null, which is turned into the same answer as
      // in the other handlers.
      return out == "null" ? null_answer() : written_answer(out);
    });
  };
}

}  // namespace

// Ends at the first name that cannot be bound, and the error goes up to bind_all. The three device
// login commands share one body and differ only in the action text, which must stay one that
// device_login_action knows.
support::Status bind_account_commands() {
  VX_TRY(bind_async("auth_prepare_login", auth_prepare_login));
  VX_TRY(bind_async("auth_refresh_device_login", device_login_step("status")));
  VX_TRY(bind_async("auth_resolve_device_login", device_login_step("continue")));
  VX_TRY(bind_async("auth_cancel_device_login", device_login_step("cancel")));
  VX_TRY(bind_async("auth_login", auth_login));
  VX_TRY(bind_async("auth_register", auth_register));
  VX_TRY(bind_async("list_account_devices", list_account_devices));
  VX_TRY(bind_async("remove_account_device", remove_account_device));
  VX_TRY(bind_async("set_computer_name", set_computer_name));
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
