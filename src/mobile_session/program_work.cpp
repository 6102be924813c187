/*
 * Builds the one environment that phone sessions run in and hands it to the runner that starts
 * them. Sessions started from that runner share its clock, runtime, WebRTC stack and back ends.
 */
#include "mobile_session/program_work.h"

#include "mobile_access/search.h"
#include "mobile_session/session_task.h"

namespace tessaro_lib::mobile_session {

std::shared_ptr<mobile_runtime::SessionTasks> make_session_tasks(std::shared_ptr<mobile_access::PhoneAccess> phone,
                                                               std::shared_ptr<fts_engine::FtsEngineHandle> engine,
                                                               std::shared_ptr<platform::FileIdentitySource> files) {
  auto env = std::make_shared<SessionEnvironment>();
  env->phone = std::move(phone);
  env->stack = rtc::make_stack();
  env->clock = support::Clock::real();
  env->runtime = std::make_shared<support::Runtime>(support::Runtime::Options{2, 8, "phone"});
  // files is copied here and moved on the later line, because the back ends and the environment
  // both keep it.
  env->backends = std::make_shared<const PhoneBackends>(
      phone_backends(files, mobile_search::engine_search_backend(std::move(engine))));
  env->files = std::move(files);
  return std::make_shared<SessionTaskRunner>(std::move(env));
}

}  // namespace tessaro_lib::mobile_session
