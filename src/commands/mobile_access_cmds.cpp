#include "commands/mobile_access_cmds.h"

#include "commands/dispatch.h"
#include "mobile_access/grant.h"

namespace tessaro_lib::commands::mobile_access_cmds {

using support::Result;

namespace {

// Reads only: the stored grant, the saved sign-in and the last access error; no service call.
Result<Answer> get_mobile_access_status(Call& c) {
  VX_TRY_ASSIGN(auto pa, c.service<mobile_access::PhoneAccess>());
  VX_TRY_ASSIGN(auto status, mobile_access::current_status(*pa));
  return written_answer(mobile_access::write_status(status));
}

}  // namespace

support::Status bind_mobile_access_commands() {
  VX_TRY(bind_async("get_mobile_access_status", get_mobile_access_status));
  return {};
}

}  // namespace tessaro_lib::commands::mobile_access_cmds
