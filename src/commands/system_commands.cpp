#include "commands/system_commands.h"

#include "commands/dispatch.h"
#include "config_cmds/config_reset.h"
#include "coordinator/coordinator.h"
#include "database/database.h"

namespace tessaro_lib::commands {

namespace {

support::Result<Answer> reset_config(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto backend = c.app().autostart();
  auto coord = std::static_pointer_cast<coordinator::Coordinator>(c.state(coordinator::kManagedKind));
  VX_TRY(config_cmds::reset_config(conn.get(), backend.get(), coord));
  return Answer(nullptr);
}

}  // namespace

support::Status bind_system_commands() {
  VX_TRY(bind_sync("reset_config", reset_config));
  return {};
}

}  // namespace tessaro_lib::commands
