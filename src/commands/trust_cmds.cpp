#include "commands/trust_cmds.h"

#include "auth/account.h"
#include "commands/dispatch.h"
#include "mobile_access/grant.h"
#include "mobile_trust/commands.h"
#include "support/json.h"

namespace tessaro_lib::commands::trust_cmds {

namespace tc = mobile_trust::commands;
using support::Result;

namespace {

Result<Answer> list_trusted_peers(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto peers, tc::list_mobile_trusted_peers(*acc, c.get_string("expectedUserId")));
  return written_answer(support::json::write(peers));
}

Result<Answer> list_browser_bindings(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto profiles, tc::list_mobile_browser_bindings(*acc, c.get_string("expectedUserId")));
  return written_answer(support::json::write(profiles));
}

Result<Answer> revoke_trusted_peer(Call& c) {
  VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
  VX_TRY_ASSIGN(auto removed, tc::revoke_mobile_trusted_peer(*acc, c.get_string("expectedUserId"), c.get_string("keyId")));
  return Answer(removed);
}

Result<Answer> set_mobile_access(Call& c) {
  VX_TRY_ASSIGN(auto pa, c.service<mobile_access::PhoneAccess>());
  tc::SetMobileAccess in;
  in.enabled = c.get_bool("enabled");
  for (const auto& id : c.arg("directoryIds")) in.directory_ids.push_back(id.get<std::int64_t>());
  in.expected_user_id = c.get_string("expectedUserId");
  in.allow_server_relay = c.opt<bool>("allowServerRelay");
  VX_TRY(tc::set_mobile_access(*pa, in));
  return Answer(nullptr);
}

}  // namespace

support::Status bind_trust_commands() {
  VX_TRY(bind_async("list_mobile_trusted_peers", list_trusted_peers));
  VX_TRY(bind_async("list_mobile_browser_bindings", list_browser_bindings));
  VX_TRY(bind_async("revoke_mobile_trusted_peer", revoke_trusted_peer));
  VX_TRY(bind_async("set_mobile_access", set_mobile_access));
  return {};
}

}  // namespace tessaro_lib::commands::trust_cmds
