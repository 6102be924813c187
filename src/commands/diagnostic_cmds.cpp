#include "commands/diagnostic_cmds.h"

#include "commands/dispatch.h"
#include "diagnostics/bundle.h"

namespace tessaro_lib::commands::diagnostic_cmds {

support::Status bind_diagnostic_commands() {
  // Synchronous: the answer waits until the bundle is complete; the builder logs its own warnings.
  return bind_sync("create_diagnostic_bundle", [](Call& c) -> support::Result<Answer> {
    VX_TRY_ASSIGN(auto path, diagnostics::create_bundle(c.get_string("reason")));
    return Answer(diagnostics::to_valid_utf8(path.string()));
  });
}

}  // namespace tessaro_lib::commands::diagnostic_cmds
