// The program as the update test profile: the same program, whose updater talks to the test hosts
// (*.vornix.test, reached on 127.0.0.1 at VORNIX_UPDATE_TEST_PORT), trusts the key table in
// VORNIX_UPDATE_TEST_KEYS, believes it runs VORNIX_UPDATE_TEST_VERSION and checks every
// VORNIX_UPDATE_TEST_PERIOD seconds. Built always, never installed; only this build reads them.
#include <cstdlib>
#include <memory>
#include <string>

#include <string_view>

#include "app/vornix/frontend_assets.h"
#include "lib/app.h"
#include "setup.h"
#include "updater/handover.h"
#include "updater/manifest.h"
#include "updater/task.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::shared_ptr<const tessaro_lib::updater::UpdaterProfile> test_profile() {
  using namespace tessaro_lib::updater;
  auto p = std::make_shared<UpdaterProfile>(shipped_updater_profile());
  p->settings.service_api_host = "api.vornix.test";
  p->settings.release_host = "code.vornix.test";
  p->settings.release_asset_hosts = {"assets-1.vornix.test", "assets-2.vornix.test"};
  p->settings.release_repository_url = "https://code.vornix.test/vornix-release/vornix";
  p->settings.release_trusted_keys = env("VORNIX_UPDATE_TEST_KEYS");
  if (auto port = parse_decimal_u64(env("VORNIX_UPDATE_TEST_PORT")); port && *port > 0 && *port < 65536)
    p->settings.connect_port = static_cast<int>(*port);
  if (const std::string v = env("VORNIX_UPDATE_TEST_VERSION"); !v.empty()) p->running_version = v;
  if (auto s = parse_decimal_u64(env("VORNIX_UPDATE_TEST_PERIOD")); s && *s > 0 && *s <= 86400)
    p->period = std::chrono::seconds(*s);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Started by an update from the kept old program: watch the new one come up.
  if (argc > 1 && std::string_view(argv[1]) == "--update-supervise") return tessaro_lib::updater::supervise_update(argc, argv);
  auto profile = test_profile();
  return tessaro_lib::program_main(
      argc, argv,
      [profile](tessaro_lib::setup::SetupContext& ctx) {
        ctx.updater_profile = profile;
        return tessaro_lib::setup::run_setup_from_shell(ctx);
      },
      &vornix_frontend_assets());
}
