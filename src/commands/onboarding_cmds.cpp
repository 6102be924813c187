/*
 * Binds three asynchronous first-run commands, each turning the result of one onboarding function
 * into a JSON answer; binding stops at the first one that fails.
 */
#include "commands/onboarding_cmds.h"

#include "commands/dispatch.h"
#include "onboarding/onboarding.h"

namespace tessaro_lib::commands::onboarding_cmds {

support::Status bind_onboarding_commands() {
  VX_TRY(bind_async("get_system_environment", [](Call&) -> support::Result<Answer> {
    const auto env = onboarding::system_environment();
    Answer a;
    a["is_removable_drive"] = env.is_removable_drive;
    a["drive_type"] = env.drive_type;
    return a;
  }));
  VX_TRY(bind_async("check_onboarding_status", [](Call&) -> support::Result<Answer> {
    Answer a;
    a["is_first_run"] = onboarding::is_first_run();
    return a;
  }));
  VX_TRY(bind_async("get_recommended_directories", [](Call&) -> support::Result<Answer> {
    VX_TRY_ASSIGN(auto dirs, onboarding::compute_recommended_directories());
    // Made an array before the loop, so that an empty list is answered as [] and not as null; the
    // order of the computed list is kept.
    Answer out = Answer::array();
    for (const auto& d : dirs) {
      Answer item;
      item["path"] = d.path;
      item["source"] = d.source;
      item["reason"] = d.reason;
      item["score"] = d.score;
      item["selected"] = d.selected;
      out.push_back(std::move(item));
    }
    return out;
  }));
  return {};
}

}  // namespace tessaro_lib::commands::onboarding_cmds
