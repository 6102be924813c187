// The phone sessions of the running program: the platform's WebRTC stack, the phone search and
// text reads over the full-text engine and the granted folders, and the runner the pending-session
// pass starts the sessions with.
#pragma once

#include <memory>

#include "mobile_access/pending.h"

namespace tessaro_lib::fts_engine {
class FtsEngineHandle;
}
namespace tessaro_lib::platform {
class FileIdentitySource;
}

namespace tessaro_lib::mobile_session {

std::shared_ptr<mobile_runtime::SessionTasks> make_session_tasks(std::shared_ptr<mobile_access::PhoneAccess> phone,
                                                               std::shared_ptr<fts_engine::FtsEngineHandle> engine,
                                                               std::shared_ptr<platform::FileIdentitySource> files);

}  // namespace tessaro_lib::mobile_session
