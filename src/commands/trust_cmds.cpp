/*
 * Connects the front end's trust and phone-access commands to their bodies in mobile_trust. Each
 * handler fetches the service it needs, decodes the arguments and passes on the user id the caller
 * expects, then wraps the result as an answer. The pairing window's five commands share one
 * template, which adds a strict input read and a window check before the service is touched.
 */
#include "commands/trust_cmds.h"

#include "auth/account.h"
#include "commands/dispatch.h"
#include "commands/inputs.h"
#include "mobile_access/grant.h"
#include "mobile_trust/commands.h"
#include "mobile_trust/numeric/window.h"
#include "support/json.h"

namespace tessaro_lib::commands::trust_cmds {

namespace tc = mobile_trust::commands;
using support::Result;

namespace {

Result<Answer> list_trusted_peers(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto peers, tc::list_mobile_trusted_peers(*acc, c.get_string("expectedUserId")));
  // The peers are written to JSON text here, and written_answer takes that text instead of a
  // value.
  return written_answer(support::json::write(peers));
}

Result<Answer> list_browser_bindings(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto profiles, tc::list_mobile_browser_bindings(*acc, c.get_string("expectedUserId")));
  return written_answer(support::json::write(profiles));
}

Result<Answer> revoke_trusted_peer(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  // keyId names the peer to revoke; the body's result is returned to the caller as it is.
  VX_TRY_ASSIGN(auto removed, tc::revoke_mobile_trusted_peer(*acc, c.get_string("expectedUserId"), c.get_string("keyId")));
  return Answer(removed);
}

Result<Answer> set_mobile_access(Call& c) {
  VX_TRY_ASSIGN(auto pa, c.service<mobile_access::PhoneAccess>());
  tc::SetMobileAccess in;
  in.enabled = c.get_bool("enabled");
  // Ids are read as signed 64-bit numbers and keep the caller's order.
  for (const auto& id : c.arg("directoryIds")) in.directory_ids.push_back(id.get<std::int64_t>());
  in.expected_user_id = c.get_string("expectedUserId");
  // Read as an optional argument, unlike enabled, so the caller may leave it out.
  in.allow_server_relay = c.opt<bool>("allowServerRelay");
  VX_TRY(tc::set_mobile_access(*pa, in));
  return Answer(nullptr);
}

namespace nm = mobile_trust::numeric;

// The approval window's commands: `input` read strictly, then only from the main window's web
// view (here the web view of a window carries the window's own label).
template <class In>
Result<Answer> window_command(Call& c, nm::WindowCommand command) {
  // Malformed input is refused first, then a wrong window; the pairing service is reached only
  // after both checks pass.
  VX_TRY_ASSIGN(auto in, read_input_strict<In>(c, "input"));
  VX_TRY(nm::require_main_webview(c.window(), c.window()));
  VX_TRY_ASSIGN(auto np, c.service<nm::NumericPairing>());
  // Subject carries no window reference, so its commands run without a decision. The branches are
  // chosen at compile time because the fields differ by type. A further input type would compile
  // but also pass no decision until it gets a branch here.
  std::optional<nm::WindowDecision> decision;
  if constexpr (std::is_same_v<In, ActionRef>) decision = nm::WindowDecision{in.window_id, in.authorization_revision, in.operation, in.binding};
  // Closing refers to a window and its revision only, hence the empty operation and no binding.
  if constexpr (std::is_same_v<In, WindowRef>) decision = nm::WindowDecision{in.window_id, in.authorization_revision, "", std::nullopt};
  VX_TRY_ASSIGN(auto status, nm::run_window_command(*np, command, in.expected_user_id, decision));
  return written_answer(status);
}

}  // namespace

// The input type given here decides what a command must send: approve and cancel need the full
// ActionRef, close_window a WindowRef, status and open_window just the Subject.
support::Status bind_trust_commands() {
  VX_TRY(bind_plugin("numeric-pairing", "status", [](Call& c) { return window_command<Subject>(c, nm::WindowCommand::Status); }));
  VX_TRY(bind_plugin("numeric-pairing", "open_window",
                     [](Call& c) { return window_command<Subject>(c, nm::WindowCommand::OpenWindow); }));
  VX_TRY(bind_plugin("numeric-pairing", "approve", [](Call& c) { return window_command<ActionRef>(c, nm::WindowCommand::Approve); }));
  VX_TRY(bind_plugin("numeric-pairing", "cancel", [](Call& c) { return window_command<ActionRef>(c, nm::WindowCommand::Cancel); }));
  VX_TRY(bind_plugin("numeric-pairing", "close_window",
                     [](Call& c) { return window_command<WindowRef>(c, nm::WindowCommand::CloseWindow); }));
  VX_TRY(bind_async("list_mobile_trusted_peers", list_trusted_peers));
  VX_TRY(bind_async("list_mobile_browser_bindings", list_browser_bindings));
  VX_TRY(bind_async("revoke_mobile_trusted_peer", revoke_trusted_peer));
  VX_TRY(bind_async("set_mobile_access", set_mobile_access));
  return {};
}

}  // namespace tessaro_lib::commands::trust_cmds
