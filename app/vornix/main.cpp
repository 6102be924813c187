// The program. The full set-up callback (database, services) is wired in by the integrator; this
// one only prepares what start-up itself needs.
#include <system_error>

#include "lib/app.h"
#include "support/log.h"

namespace {

tessaro_lib::support::Status minimal_setup(tessaro_lib::SetupContext& ctx) {
  std::error_code ec;
  std::filesystem::create_directories(ctx.paths.data, ec);
  if (ec) return tessaro_lib::support::err("cannot create the data directory: " + ec.message());
  VX_INFO("tessaro_lib", "[INIT] Set-up finished (silent start: {})", ctx.tray_silent_start);
  return {};
}

}  // namespace

int main(int argc, char** argv) { return tessaro_lib::program_main(argc, argv, minimal_setup); }
